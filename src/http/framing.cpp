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
      case FramingError::bare_line_feed:
        return "bare LF in chunked framing";
      case FramingError::folded_trailer_field:
        return "folded trailer field";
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

// Whether a line of the framing, without its CRLF, holds a LF: only CRLF ends a line.
bool has_bare_lf(std::string_view line) noexcept { return line.find('\n') != std::string_view::npos; }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

bool is_token_char(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
    const std::string_view line = section.substr(at, eol == std::string_view::npos ? eol : eol - at);
    if (has_bare_lf(line)) return FramingError::bare_line_feed;
    // A field line that begins with white space continues the one before it, or, as the first, stands
    // before every field: the parser would join what a proxy may take apart.
    if (!line.empty() && is_blank(line.front())) return FramingError::folded_trailer_field;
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
  if (has_bare_lf(line.substr(0, line.size() - CRLF.size()))) return FramingError::bare_line_feed;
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
    case FramingError::bare_line_feed:
      return "a chunk-size line or trailer field holds a LF without a CR before it";
    case FramingError::folded_trailer_field:
      return "a trailer field line begins with white space";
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

std::size_t find_bare_line_feed(std::string_view text) noexcept {
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return at;
  }
  return std::string_view::npos;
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
  // The parser ends a line at its CRLF only: one ended by a LF alone would keep it waiting for a CRLF that
  // need never come, while a reader that ends lines at a LF frames the rest as it arrives.
  if (has_bare_lf(pending.substr(0, eol))) return FramingError::bare_line_feed;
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
    ec = has_bare_lf(ext) ? make_error_code(FramingError::bare_line_feed)
                          : check_chunk_extensions(ext, limits_.chunk_extension);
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
    } else if (has_bare_lf(ext)) {
      // The parser takes a LF within a quoted extension value.
      ec = FramingError::bare_line_feed;
    } else {
      ec = check_chunk_extensions(ext, limits_.chunk_extension);
    }
    return;
  }
  ec =
      check_last_chunk(whole, std::string_view(line_end, static_cast<std::size_t>(end_ - line_end)), limits_);
}

// ---------------------------------------------------------------------------------------------------------
// The framing fields

namespace {

constexpr std::string_view MALFORMED_CODINGS = "a malformed Transfer-Encoding";
constexpr std::string_view MALFORMED_LENGTH = "a malformed Content-Length";

void skip_blanks(std::string_view s, std::size_t& at) noexcept {
  while (at < s.size() && is_blank(s[at])) ++at;
}

std::size_t skip_token(std::string_view s, std::size_t at) noexcept {
  while (at < s.size() && is_token_char(s[at])) ++at;
  return at;
}

bool is_quoted_text(unsigned char c) noexcept {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) ||
         c >= 0x80;
}

bool is_quoted_pair_char(unsigned char c) noexcept {
  return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
}

// A quoted-string from `at` (its opening quote): the position after its closing quote, or npos.
std::size_t skip_quoted(std::string_view s, std::size_t at) noexcept {
  for (++at; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '"') return at + 1;
    if (c == '\\') {
      if (++at == s.size() || !is_quoted_pair_char(static_cast<unsigned char>(s[at])))
        return std::string_view::npos;
    } else if (!is_quoted_text(c)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void FramingFields::transfer_encoding(std::string_view value) noexcept {
  has_transfer_encoding_ = true;
  if (!fault_.empty()) return;
  auto fail = [this] { fault_ = MALFORMED_CODINGS; };
  std::size_t at = 0;
  for (;;) {
    skip_blanks(value, at);
    if (at == value.size()) return;
    if (value[at] == ',') {  // an empty list element
      ++at;
      continue;
    }
    // transfer-coding = token *( OWS ";" OWS transfer-parameter )
    const std::size_t name_end = skip_token(value, at);
    if (name_end == at) return fail();  // no coding name: parameters alone, or a stray character
    const std::string_view name = value.substr(at, name_end - at);
    at = name_end;
    bool parameters = false;
    for (;;) {
      skip_blanks(value, at);
      if (at == value.size() || value[at] != ';') break;
      ++at;
      skip_blanks(value, at);
      // transfer-parameter = token BWS "=" BWS ( token / quoted-string )
      const std::size_t parameter_end = skip_token(value, at);
      if (parameter_end == at) return fail();
      at = parameter_end;
      skip_blanks(value, at);
      if (at == value.size() || value[at] != '=') return fail();
      ++at;
      skip_blanks(value, at);
      if (at < value.size() && value[at] == '"') {
        at = skip_quoted(value, at);
        if (at == std::string_view::npos) return fail();
      } else {
        const std::size_t value_end = skip_token(value, at);
        if (value_end == at) return fail();
        at = value_end;
      }
      parameters = true;
    }
    if (at < value.size() && value[at] != ',') return fail();
    if (codings_ > 0 && last_is_chunked_) chunked_before_last_ = true;
    last_is_chunked_ = iequals_ascii(name, "chunked");
    last_has_parameters_ = parameters;
    ++codings_;
  }
}

void FramingFields::content_length(std::string_view value) noexcept {
  if (!fault_.empty()) return;
  // One or more decimal values, each between commas; a list must repeat one value, as must every field.
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = value.find(',', at);
    const std::string_view item =
        trim(value.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (item.empty()) {
      fault_ = MALFORMED_LENGTH;
      return;
    }
    std::uint64_t length = 0;
    for (const char c : item) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (c < '0' || c > '9' || length > (UINT64_MAX - digit) / 10) {
        fault_ = MALFORMED_LENGTH;
        return;
      }
      length = length * 10 + digit;
    }
    if (has_length_ && length != length_) {
      fault_ = "Content-Length values that differ";
      return;
    }
    has_length_ = true;
    length_ = length;
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

BodyFraming FramingFields::result(unsigned version) const noexcept {
  using Kind = BodyFraming::Kind;
  auto malformed = [](std::string_view reason) { return BodyFraming{Kind::malformed, 0, reason}; };
  if (!fault_.empty()) return malformed(fault_);
  if (has_transfer_encoding_) {
    // Either field alone frames the body; a proxy that heeds the other would frame it otherwise.
    if (has_length_) return malformed("a Transfer-Encoding together with a Content-Length");
    // HTTP/1.0 has no transfer codings: a peer of that version may read the body otherwise.
    if (version < 11) return malformed("a Transfer-Encoding in an HTTP/1.0 message");
    if (codings_ == 0) return malformed("a Transfer-Encoding without a coding");
    if (chunked_before_last_) return malformed("chunked before the last transfer coding");
    if (!last_is_chunked_) return malformed("a last transfer coding other than chunked");
    // chunked has no parameters: a reader may take "chunked;x=y" for a coding of its own.
    if (last_has_parameters_) return malformed("parameters on chunked");
    if (codings_ > 1) return BodyFraming{Kind::unsupported, 0, "a transfer coding before chunked"};
    return BodyFraming{Kind::chunked, 0, {}};
  }
  if (has_length_) return BodyFraming{Kind::length, length_, {}};
  return BodyFraming{};
}

}  // namespace sarovel::http
