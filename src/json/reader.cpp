/*
 * Reads JSON in pull style from one input text: callers ask for the value they expect next
 * (begin_object then next_member, begin_array then next_element, string, u16 and so on), and the
 * reader checks the syntax only as far as it advances. pos_ moves forward through text_, depth_
 * counts open containers against DEPTH_LIMIT, and first_ tells the next member or element call
 * whether a comma is due. Because first_ is one flag shared by all levels, a caller must read each
 * value fully before asking for the next member or element. Every failure throws ReadError with a
 * category and a line and column computed from a byte offset. value() builds an nlohmann::json of
 * any shape, and skip() discards one.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cstring>

#include "core/text.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace sarovel::json {

namespace {

std::string with_position(const std::string& reason, JsonPosition p) {
  return reason + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// UTF-8 encoding chosen by range; for example, U+00E9 is below 0x800 and gives 0xC0|0x03 = 0xC3,
// then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// The base Error gets the message with the position, while reason_ keeps the bare reason.
ReadError::ReadError(std::string reason, JsonCategory category, JsonPosition position)
    : Error(with_position(reason, position)), reason_(std::move(reason)) {
  with_json(category, position);
}

// Pieces were pushed innermost first, so they are joined in reverse, with a dot before a member
// name but not before an index or at the start; stored ["port", "[2]", "servers"] gives
// `servers[2].port`, and an empty path is `.`.
std::string ReadError::path() const {
  if (reversed_path_.empty()) return ".";
  std::string out;
  for (auto it = reversed_path_.rbegin(); it != reversed_path_.rend(); ++it) {
    if (!out.empty() && (*it)[0] != '[') out.push_back('.');
    out += *it;
  }
  return out;
}

void ReadError::prepend_member(std::string_view name) { reversed_path_.emplace_back(name); }

void ReadError::prepend_index(std::size_t index) {
  reversed_path_.push_back("[" + std::to_string(index) + "]");
}

// ---- positions and failures ----

JsonPosition Reader::position_at(std::size_t consumed) const noexcept {
  // Clamped so that an offset past the end reports the end position.
  if (consumed > text_.size()) consumed = text_.size();
  JsonPosition p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = consumed - line_start;
  return p;
}

void Reader::fail(std::string reason, JsonCategory category, std::size_t consumed) const {
  throw ReadError(std::move(reason), category, position_at(consumed));
}

void Reader::fail_syntax_here(std::string reason) const {
  // At the end of input the failure is classed as eof at the last position; otherwise the column
  // names the current byte.
  if (pos_ >= text_.size()) fail(std::move(reason), JsonCategory::eof, text_.size());
  fail(std::move(reason), JsonCategory::syntax, pos_ + 1);
}

// Points at pos_, which callers leave just past the value that was read.
void Reader::fail_data(std::string reason) const { fail(std::move(reason), JsonCategory::data, pos_); }

void Reader::fail_at_member(std::string reason) const {
  // Data errors about a key point just past its closing quote, where next_member left member_end_.
  fail(std::move(reason), JsonCategory::data, member_end_);
}

// ---- lexing ----

bool Reader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // True while a non-whitespace byte remains; callers turn false into their own eof message.
  return pos_ < text_.size();
}

// Classifies the next value by its first byte only; literals and numbers are fully checked later
// by expect_literal and scan_number.
Token Reader::peek() {
  if (!skip_ws()) fail("EOF while parsing a value", JsonCategory::eof, text_.size());
  switch (text_[pos_]) {
    case '{':
      return Token::object;
    case '[':
      return Token::array;
    case '"':
      return Token::string;
    case 't':
    case 'f':
      return Token::boolean;
    case 'n':
      return Token::null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::number;
      // fail throws, so control never leaves the switch without a token.
      fail("expected value", JsonCategory::syntax, pos_ + 1);
  }
}

// Matches byte by byte, so `tru` at the end of input fails as eof and `trux` fails as syntax at
// the x.
void Reader::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value", JsonCategory::eof, text_.size());
    if (text_[pos_] != c) fail("expected ident", JsonCategory::syntax, pos_ + 1);
    ++pos_;
  }
}

// At the opening quote. Returns the text, pointing into the input when it holds no escapes and into
// scratch_ otherwise.
std::string_view Reader::parse_string() {
  ++pos_;
  const std::size_t start = pos_;
  // Becomes true at the first backslash and stays so; from then on every byte also goes to
  // scratch_.
  bool escaped = false;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  while (true) {
    // Fast path over plain printable ASCII; after an escape the run belongs in the scratch copy too.
    const std::size_t run = pos_;
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (escaped) scratch_.append(data + run, pos_ - run);
    if (pos_ >= size) fail("EOF while parsing a string", JsonCategory::eof, size);
    const auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      if (!escaped) {
        std::string_view out(data + start, pos_ - start);
        ++pos_;
        return out;
      }
      ++pos_;
      // The view into scratch_ is valid only until the next escaped string is parsed, because
      // scratch_ is reused.
      return scratch_;
    }
    if (c >= 0x80) {
      std::size_t next = pos_;
      const std::size_t before = pos_;
      const char32_t cp = next_code_point(text_, next);
      // A replacement character reached after only one byte is taken as malformed input, while one
      // spelled out in the input (three bytes) is kept.
      if (cp == U'\uFFFD' && next == before + 1)
        fail("invalid UTF-8 in string", JsonCategory::syntax, pos_ + 1);
      if (escaped) scratch_.append(data + pos_, next - pos_);
      pos_ = next;
      continue;
    }
    if (c < 0x20)
      fail("control character (\\u0000-\\u001F) found while parsing a string", JsonCategory::syntax,
           pos_ + 1);
    // A backslash: switch to the scratch buffer.
    if (!escaped) {
      // Copies the plain prefix seen so far; for the content `ab\nc`, scratch_ gets `ab`, then the
      // newline, then `c` from the next run.
      scratch_.assign(data + start, pos_ - start);
      escaped = true;
    }
    ++pos_;
    if (pos_ >= size) fail("EOF while parsing a string", JsonCategory::eof, size);
    const char e = data[pos_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto read_hex4 = [&]() -> char32_t {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= size) fail("EOF while parsing a string", JsonCategory::eof, size);
            const int h = hex_digit_value(data[pos_]);
            if (h < 0) fail("invalid escape", JsonCategory::syntax, pos_ + 1);
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        char32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          fail("lone leading surrogate in hex escape", JsonCategory::syntax, pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= size) fail("EOF while parsing a string", JsonCategory::eof, size);
          if (data[pos_] != '\\' || data[pos_ + 1] != 'u') {
            fail("unexpected end of hex escape", JsonCategory::syntax, pos_ + 1);
          }
          pos_ += 2;
          const char32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("invalid unicode code point", JsonCategory::syntax, pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        // pos_ already stands past the escape letter, so the reported column is that letter's.
        fail("invalid escape", JsonCategory::syntax, pos_);
    }
  }
}

// At the first character of a number; returns its literal text after checking the grammar.
std::string_view Reader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= size) fail("EOF while parsing a value", JsonCategory::eof, size);
  // A leading zero may not be followed by more digits: `0` and `0.5` pass, while `01` fails at the
  // 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) fail("invalid number", JsonCategory::syntax, pos_ + 1);
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  } else {
    fail("invalid number", JsonCategory::syntax, pos_ + 1);
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size) fail("EOF while parsing a value", JsonCategory::eof, size);
    if (!is_digit(text_[pos_])) fail("invalid number", JsonCategory::syntax, pos_ + 1);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) fail("EOF while parsing a value", JsonCategory::eof, size);
    if (!is_digit(text_[pos_])) fail("invalid number", JsonCategory::syntax, pos_ + 1);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  // Stops at the first byte outside the grammar without judging it; what follows (a comma, a
  // bracket or junk) is for the caller to check.
  return text_.substr(start, pos_ - start);
}

void Reader::enter() {
  // depth_ drops again when next_member or next_element consumes the closing bracket, so only
  // nesting deeper than DEPTH_LIMIT throws, before parse_value or skip recurse further.
  if (++depth_ > DEPTH_LIMIT) fail("recursion limit exceeded", JsonCategory::syntax, pos_ + 1);
}

// ---- scalars ----

std::string Reader::describe_scalar() {
  // Consumes the scalar to name it in an error message; `42` becomes integer `42`, and `1e3`
  // becomes floating point `1e3`.
  switch (peek()) {
    case Token::string: {
      const std::string_view s = parse_string();
      std::string out = "string ";
      append_quoted(out, s);
      return out;
    }
    case Token::number: {
      const std::string_view literal = scan_number();
      const bool integral = literal.find_first_of(".eE") == std::string_view::npos;
      return (integral ? "integer `" : "floating point `") + std::string(literal) + "`";
    }
    case Token::boolean:
      if (text_[pos_] == 't') {
        expect_literal("true");
        return "boolean `true`";
      }
      expect_literal("false");
      return "boolean `false`";
    case Token::null:
      expect_literal("null");
      return "null";
    default:
      // Containers never get here, because fail_invalid_type handles them first.
      return {};
  }
}

void Reader::fail_invalid_type(std::string_view expecting) {
  const Token t = peek();
  // Containers are named without being read and point at their opening bracket; a scalar is read
  // so the message can quote it, and the error then points past it.
  if (t == Token::object || t == Token::array) {
    fail("invalid type: " + std::string(t == Token::object ? "map" : "sequence") + ", expected " +
             std::string(expecting),
         JsonCategory::data, pos_ + 1);
  }
  const std::string found = describe_scalar();
  fail_data("invalid type: " + found + ", expected " + std::string(expecting));
}

std::string_view Reader::string_view(std::string_view expecting) {
  if (peek() != Token::string) fail_invalid_type(expecting);
  // The view may point into the input or into scratch_, so another string read can invalidate it.
  return parse_string();
}

std::string Reader::string(std::string_view expecting) { return std::string(string_view(expecting)); }

bool Reader::boolean(std::string_view expecting) {
  if (peek() != Token::boolean) fail_invalid_type(expecting);
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

bool Reader::consume_null() {
  if (peek() != Token::null) return false;
  expect_literal("null");
  return true;
}

// Any fraction or exponent is refused as a float even when the value is whole, such as `1.0`; a
// minus sign (even `-0`) or a value too large for T, such as 70000 for u16, fails as an invalid
// value.
template <typename T>
T Reader::read_unsigned(std::string_view width) {
  if (peek() != Token::number) fail_invalid_type(width);
  const std::string_view literal = scan_number();
  if (literal.find_first_of(".eE") != std::string_view::npos) {
    fail_data("invalid type: floating point `" + std::string(literal) + "`, expected " + std::string(width));
  }
  T value{};
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (literal[0] == '-' || result.ec != std::errc()) {
    fail_data("invalid value: integer `" + std::string(literal) + "`, expected " + std::string(width));
  }
  return value;
}

std::uint16_t Reader::u16() { return read_unsigned<std::uint16_t>("u16"); }
std::uint32_t Reader::u32() { return read_unsigned<std::uint32_t>("u32"); }
std::uint64_t Reader::u64() { return read_unsigned<std::uint64_t>("u64"); }

// ---- containers ----

void Reader::begin_object(std::string_view expecting) {
  if (peek() != Token::object) fail_invalid_type(expecting);
  enter();
  // Steps over `{`; first_ tells next_member that no comma is due yet.
  ++pos_;
  first_ = true;
}

// Returns each key in turn, or nullopt after consuming `}` and closing the level; pos_ is left
// just past the colon, so the caller must read the value before calling again.
std::optional<std::string_view> Reader::next_member() {
  if (!skip_ws()) fail("EOF while parsing an object", JsonCategory::eof, text_.size());
  if (first_) {
    first_ = false;
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return std::nullopt;
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return std::nullopt;
    }
    if (text_[pos_] != ',') fail("expected `,` or `}`", JsonCategory::syntax, pos_ + 1);
    ++pos_;
    if (!skip_ws()) fail("EOF while parsing a value", JsonCategory::eof, text_.size());
    // A comma directly before `}` is refused, as in `{"a":1,}`.
    if (text_[pos_] == '}') fail("trailing comma", JsonCategory::syntax, pos_ + 1);
  }
  if (text_[pos_] != '"') fail("key must be a string", JsonCategory::syntax, pos_ + 1);
  // An escaped key is a view into scratch_, so it is overwritten once its value parses another
  // escaped string.
  const std::string_view key = parse_string();
  member_end_ = pos_;
  if (!skip_ws()) fail("EOF while parsing an object", JsonCategory::eof, text_.size());
  if (text_[pos_] != ':') fail("expected `:`", JsonCategory::syntax, pos_ + 1);
  ++pos_;
  return key;
}

void Reader::begin_array(std::string_view expecting) {
  if (peek() != Token::array) fail_invalid_type(expecting);
  enter();
  ++pos_;
  first_ = true;
}

// Returns true while an element follows, leaving pos_ at it; `]` right after a comma is refused,
// and any other element is checked by whatever reads it.
bool Reader::next_element() {
  if (!skip_ws()) fail("EOF while parsing a list", JsonCategory::eof, text_.size());
  if (first_) {
    first_ = false;
  } else if (text_[pos_] != ']') {
    if (text_[pos_] != ',') fail("expected `,` or `]`", JsonCategory::syntax, pos_ + 1);
    ++pos_;
    if (!skip_ws()) fail("EOF while parsing a value", JsonCategory::eof, text_.size());
    if (text_[pos_] == ']') fail("trailing comma", JsonCategory::syntax, pos_ + 1);
    return true;
  }
  // Reached for the first element or for a close after a value; `[]` returns false at once.
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  return true;
}

// For arrays of fixed length: after the expected elements only `]` may follow; an extra element
// fails as a data error, and `,]` is reported as a trailing comma at the bracket.
void Reader::end_exact_array() {
  if (!skip_ws()) fail("EOF while parsing a list", JsonCategory::eof, text_.size());
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return;
  }
  if (text_[pos_] == ',') {
    std::size_t after = pos_ + 1;
    while (after < text_.size() && is_ws(text_[after])) ++after;
    if (after < text_.size() && text_[after] == ']') fail("trailing comma", JsonCategory::data, after + 1);
  }
  fail("trailing characters", JsonCategory::data, pos_ + 1);
}

void Reader::finish() {
  // Call after the top-level value: leftover non-whitespace fails, while a remainder of only
  // whitespace passes.
  if (skip_ws()) fail("trailing characters", JsonCategory::syntax, pos_ + 1);
}

// ---- free values ----

nlohmann::json Reader::parse_value() {
  switch (peek()) {
    case Token::object: {
      begin_object("a map");
      nlohmann::json out = nlohmann::json::object();
      while (auto key = next_member()) {
        // The key is copied before the value is parsed, because the view may point into scratch_.
        std::string name(*key);
        // A repeated key overwrites the earlier value, so the last one wins.
        out[std::move(name)] = parse_value();
      }
      return out;
    }
    case Token::array: {
      begin_array("a sequence");
      nlohmann::json out = nlohmann::json::array();
      while (next_element()) out.push_back(parse_value());
      return out;
    }
    case Token::string:
      return std::string(parse_string());
    case Token::boolean:
      return boolean();
    case Token::null:
      expect_literal("null");
      return nullptr;
    case Token::number: {
      const std::string_view literal = scan_number();
      const char* first = literal.data();
      const char* last = first + literal.size();
      // Non-negative integers become uint64 and negative ones int64; an integer beyond those
      // ranges, or any literal with a fraction or exponent, becomes a double, so
      // 18446744073709551616 comes back as about 1.8446744073709552e19.
      if (literal.find_first_of(".eE") == std::string_view::npos) {
        if (literal[0] != '-') {
          std::uint64_t u = 0;
          if (std::from_chars(first, last, u).ec == std::errc()) return u;
        } else {
          std::int64_t i = 0;
          if (std::from_chars(first, last, i).ec == std::errc()) return i;
        }
      }
      double d = 0;
      const auto result = std::from_chars(first, last, d);
      // from_chars reports a double such as 1e400 as out of range.
      if (result.ec != std::errc()) fail("number out of range", JsonCategory::syntax, pos_);
      return d;
    }
  }
  return nullptr;
}

nlohmann::json Reader::value() { return parse_value(); }

// Consumes one value of any shape without building it; the depth limit still applies through
// begin_object and begin_array.
void Reader::skip() {
  switch (peek()) {
    case Token::object:
      begin_object("a map");
      while (next_member()) skip();
      return;
    case Token::array:
      begin_array("a sequence");
      while (next_element()) skip();
      return;
    case Token::string:
      parse_string();
      return;
    case Token::number:
      scan_number();
      return;
    case Token::boolean:
      boolean();
      return;
    case Token::null:
      expect_literal("null");
      return;
  }
}

}  // namespace sarovel::json
