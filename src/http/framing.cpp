#include "http/framing.hpp"

namespace sarovel::http {

namespace {

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sarovel.http.framing"; }
  std::string message(int ev) const override {
    switch (static_cast<FramingError>(ev)) {
      case FramingError::chunk_line_too_long:
        return "chunk-size line too long";
      case FramingError::chunk_extension_too_long:
        return "chunk extension too long";
      case FramingError::trailer_field_too_long:
        return "trailer field too long";
      case FramingError::trailer_section_too_large:
        return "trailer section too large";
    }
    return "chunked framing error";
  }
};

constexpr std::string_view CRLF = "\r\n";

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The least a line that has begun with `partial` (no CRLF yet) measures once its CRLF has come.
std::size_t least_line(std::string_view partial) noexcept {
  return partial.size() + (partial.ends_with('\r') ? 1 : 2);
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a quoted string begun in `line` (a chunk-size line without its CRLF) is still open at its end.
bool quote_left_open(std::string_view line) noexcept {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  return quoted;
}

// The trailer section that follows the last chunk's line, complete or not.
boost::system::error_code check_trailer(std::string_view section, const FramingLimits& limits) noexcept {
  std::size_t at = 0;
  for (;;) {
    const std::size_t eol = section.find(CRLF, at);
    if (eol == std::string_view::npos) break;
    if (eol == at) {
      // The empty line: the section is complete.
      if (eol + CRLF.size() > limits.trailer_section) return FramingError::trailer_section_too_large;
      return {};
    }
    if (eol + CRLF.size() - at > limits.trailer_field) return FramingError::trailer_field_too_long;
    at = eol + CRLF.size();
  }
  const std::string_view rest = section.substr(at);
  std::size_t least = section.size();
  if (rest.empty() || rest == "\r") {
    // Only the empty line may still come.
    least += CRLF.size() - rest.size();
  } else {
    if (least_line(rest) > limits.trailer_field) return FramingError::trailer_field_too_long;
    least += least_line(rest) - rest.size() + CRLF.size();
  }
  if (least > limits.trailer_section) return FramingError::trailer_section_too_large;
  return {};
}

// The last chunk's line, `line` with its CRLF, and what follows it.
boost::system::error_code check_last_chunk(std::string_view line, std::string_view after,
                                           const FramingLimits& limits) noexcept {
  if (line.size() > limits.chunk_line) return FramingError::chunk_line_too_long;
  std::size_t digits = 0;
  while (digits < line.size() && is_hex_digit(line[digits])) ++digits;
  if (auto ec = check_chunk_extensions(line.substr(digits, line.size() - digits - CRLF.size()),
                                       limits.chunk_extension)) {
    return ec;
  }
  return check_trailer(after, limits);
}

}  // namespace

const boost::system::error_category& framing_category() noexcept {
  static const FramingCategory category;
  return category;
}

boost::system::error_code make_error_code(FramingError e) noexcept {
  return {static_cast<int>(e), framing_category()};
}

std::string framing_error_text(const boost::system::error_code& ec, const FramingLimits& limits) {
  if (ec.category() != framing_category()) return ec.message();
  auto longer = [](const char* what, std::size_t limit) {
    return std::string(what) + " is longer than " + std::to_string(limit) + " bytes";
  };
  switch (static_cast<FramingError>(ec.value())) {
    case FramingError::chunk_line_too_long:
      return longer("a chunk-size line", limits.chunk_line);
    case FramingError::chunk_extension_too_long:
      return longer("a chunk extension", limits.chunk_extension);
    case FramingError::trailer_field_too_long:
      return longer("a trailer field", limits.trailer_field);
    case FramingError::trailer_section_too_large:
      return longer("the trailer section", limits.trailer_section);
  }
  return ec.message();
}

boost::system::error_code check_chunk_extensions(std::string_view extensions, std::size_t limit) noexcept {
  // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ); a ';' inside a quoted
  // value does not end the extension.
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= extensions.size(); ++i) {
    if (i < extensions.size()) {
      const char c = extensions[i];
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
        continue;
      }
      if (c == '"') {
        quoted = true;
        continue;
      }
      if (c != ';') continue;
    }
    if (trim(extensions.substr(start, std::min(i, extensions.size()) - start)).size() > limit) {
      return FramingError::chunk_extension_too_long;
    }
    start = i + 1;
  }
  return {};
}

boost::system::error_code check_chunked_framing(std::string_view pending,
                                                const FramingLimits& limits) noexcept {
  // The CRLF that ends a chunk's data is read with the line after it.
  if (pending.starts_with(CRLF)) {
    pending.remove_prefix(CRLF.size());
  } else if (pending == "\r") {
    return {};
  }
  const std::size_t eol = pending.find(CRLF);
  // The parser reads a quoted extension value up to its closing quote, past the end of the line if need be:
  // until the quote comes, everything pending counts as the line.
  if (eol == std::string_view::npos || quote_left_open(pending.substr(0, eol))) {
    if (least_line(pending) > limits.chunk_line) return FramingError::chunk_line_too_long;
    return {};
  }
  // The parser takes a complete line of a chunk with data at once: a complete line that waits is the last
  // chunk's, waiting for its trailer section.
  return check_last_chunk(pending.substr(0, eol + CRLF.size()), pending.substr(eol + CRLF.size()), limits);
}

void ChunkedFraming::operator()(std::uint64_t size, boost::beast::string_view extensions,
                                boost::system::error_code& ec) {
  const std::string_view ext(extensions.data(), extensions.size());
  if (begin_ == nullptr || ext.data() < begin_ || ext.data() + ext.size() + CRLF.size() > end_) {
    // Not within the put's input (never so for a contiguous input): only the extensions can be measured.
    ec = check_chunk_extensions(ext, limits_.chunk_extension);
    return;
  }
  // The line begins with the size's digits just before its extensions; before them lies the CRLF that
  // ended the previous line or chunk, or the start of the input.
  const char* line = ext.data();
  while (line > begin_ && is_hex_digit(line[-1])) --line;
  const char* line_end = ext.data() + ext.size() + CRLF.size();
  const std::string_view whole(line, static_cast<std::size_t>(line_end - line));
  if (size != 0) {
    if (whole.size() > limits_.chunk_line) {
      ec = FramingError::chunk_line_too_long;
    } else {
      ec = check_chunk_extensions(ext, limits_.chunk_extension);
    }
    return;
  }
  ec =
      check_last_chunk(whole, std::string_view(line_end, static_cast<std::size_t>(end_ - line_end)), limits_);
}

}  // namespace sarovel::http
