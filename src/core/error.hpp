#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarovel {

// Where a JSON reader stopped, and whether the text or its meaning was wrong.
enum class JsonCategory { syntax, data, eof };

struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// The one exception type of the manager. Context is added by catching and rethrowing with
// std::throw_with_nested, so every failure carries a chain: outermost message first.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, int os_errno) : message_(std::move(message)), os_errno_(os_errno) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  // The errno behind an operating-system failure, when there is one.
  std::optional<int> os_errno() const noexcept { return os_errno_; }

  // The stored path a storage refusal or removal failure is about, as it is shown to an administrator
  // (relative to the data directory where that is known). Kept apart from the message so that the
  // message stays a fixed text; the stderr renderings below append it.
  const std::optional<std::string>& path() const noexcept { return path_; }
  Error& with_path(std::string path) {
    path_ = std::move(path);
    return *this;
  }

  std::optional<JsonCategory> json_category() const noexcept { return json_category_; }
  std::optional<JsonPosition> json_position() const noexcept { return json_position_; }
  Error& with_json(JsonCategory category, JsonPosition position) {
    json_category_ = category;
    json_position_ = position;
    return *this;
  }

 private:
  std::string message_;
  std::optional<int> os_errno_;
  std::optional<std::string> path_;
  std::optional<JsonCategory> json_category_;
  std::optional<JsonPosition> json_position_;
};

// "{strerror} (os error {n})", the text of an operating-system error.
std::string os_error_text(int err);

// An Error whose message is the OS error text of `err`.
Error os_error(int err);

// Throws the OS error of `errno` (or of `err`).
[[noreturn]] void throw_os_error();
[[noreturn]] void throw_os_error(int err);

// Rethrows the exception in flight wrapped under `message`. Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string message);

// Runs `fn`; any exception it throws is chained under `message`.
template <typename F>
decltype(auto) with_context(std::string message, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    rethrow_with_context(std::move(message));
  }
}

// The messages of an exception chain, outermost first; an Error that names a path shows it as
// "{message}: {path}".
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(std::exception_ptr e);

// The outermost message of an exception, without its causes (with its path, as in error_chain).
std::string outermost_message(const std::exception& e);
std::string outermost_message(std::exception_ptr e);

// The innermost Error of a chain that carries an errno, if any.
std::optional<int> chain_os_errno(const std::exception& e);

}  // namespace sarovel
