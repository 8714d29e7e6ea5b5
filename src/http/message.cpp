/*
 * Splits request targets into path, query and authority, keeps header fields with
 * ASCII-case-insensitive lookup, and reads a request body from one of three sources. read_body
 * first hands over a result that buffer_body kept, then asks the protocol's body reader, and only
 * then falls back to preset_body. buffer_body reads once and keeps the result, so a later
 * read_body returns it without touching the connection.
 */
#include "http/message.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace sarovel::http {

namespace {

// Where the path of an absolute-form target ("scheme://authority/path?query") begins, or npos when
// the target is not in absolute form.
std::size_t absolute_form_path_start(std::string_view target) {
  auto colon = target.find("://");
  // A "://" at position 0 means the scheme is empty, so the target is not in absolute form.
  if (colon == std::string_view::npos || colon == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The scheme must start with a letter; later characters may also be digits, '+', '-' or '.'.
    if (!(alpha || (i > 0 && other))) return std::string_view::npos;
  }
  auto authority = colon + 3;
  auto end = target.find_first_of("/?#", authority);
  return end == std::string_view::npos ? target.size() : end;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  // Erasing only from first + 1 keeps the replaced field where the first one stood and drops every
  // later duplicate.
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Header& h) { return iequals(h.name, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); }),
      fields_.end());
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& h : fields_) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); }));
}

std::string raw_path_of(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    return std::string(target.substr(0, target.find_first_of("?#")));
  }
  auto start = absolute_form_path_start(target);
  if (start == std::string_view::npos) return {};
  auto rest = target.substr(start);
  auto path = rest.substr(0, rest.find_first_of("?#"));
  return path.empty() ? std::string("/") : std::string(path);
}

std::string raw_query_of(std::string_view target) {
  // A target such as "*" or a bare authority has no query, even if it contains '?'.
  if (target.empty() || (target.front() != '/' && absolute_form_path_start(target) == std::string_view::npos)) {
    return {};
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto rest = target.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

std::optional<std::string_view> absolute_form_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  auto end = absolute_form_path_start(target);
  if (end == std::string_view::npos) return std::nullopt;
  // end is not npos here, so "://" was found and start is valid.
  auto start = target.find("://") + 3;
  return target.substr(start, end - start);
}

boost::asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
  if (buffered_body) {
    BodyResult result = std::move(*buffered_body);
    // Resetting the kept result means a second read_body falls through to the body reader.
    buffered_body.reset();
    // The limit is checked again because this call may pass a smaller limit than buffer_body did.
    // A failed or too_large result passes through unchanged.
    if (result.status == BodyResult::Status::ok && result.body.size() > limit) {
      co_return BodyResult{BodyResult::Status::too_large, {}};
    }
    co_return result;
  }
  if (body_reader != nullptr) co_return co_await body_reader->read(limit);
  if (preset_body.size() > limit) co_return BodyResult{BodyResult::Status::too_large, {}};
  co_return BodyResult{BodyResult::Status::ok, preset_body};
}

boost::asio::awaitable<BodyResult::Status> Request::buffer_body(std::size_t limit) {
  // A repeated call reuses the kept result and does not read again.
  if (!buffered_body) buffered_body = co_await read_body(limit);
  co_return buffered_body->status;
}

}  // namespace sarovel::http
