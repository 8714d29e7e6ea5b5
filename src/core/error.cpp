/*
 * Builds Error values for operating-system failures and reads the chains that
 * std::throw_with_nested builds. Context wraps the exception in flight in a new Error. Readers
 * walk the chain outermost first with std::rethrow_if_nested. An exception_ptr is rethrown and
 * caught to reach its std::exception. Anything not derived from std::exception shows as "unknown
 * error".
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace sarovel {

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return Error(os_error_text(err), err); }

void throw_os_error() { throw_os_error(errno); }

void throw_os_error(int err) { throw os_error(err); }

void rethrow_with_context(std::string message) { std::throw_with_nested(Error(std::move(message))); }

namespace {

std::string rendered(const std::exception& e) {
  // Only an Error that holds a path renders as "{message}: {path}"; other exceptions, and an Error
  // without a path, use what().
  if (const auto* err = dynamic_cast<const Error*>(&e); err && err->path()) {
    return err->message() + ": " + *err->path();
  }
  return e.what();
}

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(rendered(e));
  try {
    // The recursion ends when `e` nests nothing, since rethrow_if_nested then returns without
    // throwing.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_chain(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_chain(ex);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string outermost_message(const std::exception& e) { return rendered(e); }

std::string outermost_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return rendered(ex);
  } catch (...) {
    return "unknown error";
  }
}

std::optional<int> chain_os_errno(const std::exception& e) {
  std::optional<int> found;
  if (const auto* err = dynamic_cast<const Error*>(&e); err && err->os_errno()) found = err->os_errno();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // A deeper errno replaces the outer one. An Error without errno nesting Error(text, 2), which
    // nests Error(text, 13), yields 13.
    if (auto deeper = chain_os_errno(inner)) found = deeper;
  } catch (...) {
  }
  return found;
}

}  // namespace sarovel
