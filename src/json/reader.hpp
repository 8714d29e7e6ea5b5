#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace sarovel::json {

// Containers nested deeper than this fail with "recursion limit exceeded".
inline constexpr std::size_t DEPTH_LIMIT = 128;

// A failure of the record reader. The message ends with " at line L column C"; `reason()` is the
// message without that suffix. The category says whether the text is no JSON (syntax, eof) or JSON that
// does not fit the record (data): the HTTP body reader answers 400 for the first and 422 for the second.
class ReadError : public Error {
 public:
  ReadError(std::string reason, JsonCategory category, JsonPosition position);

  const std::string& reason() const noexcept { return reason_; }
  JsonCategory category() const noexcept { return *json_category(); }
  JsonPosition position() const noexcept { return *json_position(); }

  // Member path of the failure from the document root, members joined by "." and array elements as
  // "[i]": "settings.relay_mbps", "operation.instance_ids[2]". "." when the root itself failed.
  std::string path() const;

  // Used while the error unwinds through the enclosing records.
  void prepend_member(std::string_view name);
  void prepend_index(std::size_t index);

 private:
  std::string reason_;
  std::vector<std::string> reversed_path_;
};

// What the next value is.
enum class Token { object, array, string, number, boolean, null };

// A strict pull reader over one JSON text held in memory. Strings must be valid UTF-8; duplicate-key
// policy, unknown members and missing members are the record layer's business (record.hpp).
//
// Positions: an error names the line (1-based) and the column of the last byte the reader consumed
// (1-based, in bytes; 0 at the start of a line). A character that cannot stand where it stands counts as
// consumed, so a syntax error points at it; a value that does not fit points at the value's last byte,
// an object or array that does not fit at its opening bracket, and a missing member or a short array at
// the closing bracket.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // Skips white space and tells what comes next. At the end of the text it fails with "EOF while parsing
  // a value"; on a character that starts no value with "expected value".
  Token peek();

  // Scalars. A value of another JSON type fails with "invalid type: {found}, expected {expecting}".
  // string_view() stays valid until the next string or member name is read.
  std::string_view string_view(std::string_view expecting = "a string");
  std::string string(std::string_view expecting = "a string");
  bool boolean(std::string_view expecting = "a boolean");
  // Integers in [0, 2^bits - 1]: out of range is "invalid value: integer `n`, expected u{bits}"; a number
  // with a fraction or exponent is "invalid type: floating point `x`, expected u{bits}".
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  // Consumes a null and returns true, or leaves any other value in place and returns false.
  bool consume_null();
  // Any JSON value as a free value (objects keyed in byte order).
  nlohmann::json value();
  // Skips any one value, checking its syntax.
  void skip();

  // Objects: begin_object consumes "{" (any other value is an invalid type naming `expecting`), then
  // next_member gives each member name with its colon consumed, and nothing once "}" is consumed.
  void begin_object(std::string_view expecting);
  std::optional<std::string_view> next_member();

  // Arrays: begin_array consumes "[", then next_element is true while another element follows and false
  // once "]" is consumed. end_exact_array closes an array that must hold no more elements: "]" passes,
  // anything else fails with "trailing comma" or "trailing characters" as a data error.
  void begin_array(std::string_view expecting);
  bool next_element();
  void end_exact_array();

  // Requires that only white space follows the value ("trailing characters").
  void finish();

  // Fails with "invalid type: {found}, expected {expecting}" describing the next value.
  [[noreturn]] void fail_invalid_type(std::string_view expecting);
  // Fails with a data error at the current position (after what was last consumed).
  [[noreturn]] void fail_data(std::string reason) const;
  // Fails with a data error at the closing quote of the member name that next_member gave last.
  [[noreturn]] void fail_at_member(std::string reason) const;

  // Lookahead for records whose tag may come after other members: save, scan, restore, read.
  struct Mark {
    std::size_t pos;
    std::size_t depth;
    bool first;
  };
  Mark mark() const noexcept { return {pos_, depth_, first_}; }
  void reset(Mark m) noexcept {
    pos_ = m.pos;
    depth_ = m.depth;
    first_ = m.first;
  }

  JsonPosition position() const noexcept { return position_at(pos_); }

 private:
  template <typename T>
  T read_unsigned(std::string_view width);
  [[noreturn]] void fail(std::string reason, JsonCategory category, std::size_t consumed) const;
  [[noreturn]] void fail_syntax_here(std::string reason) const;
  JsonPosition position_at(std::size_t consumed) const noexcept;
  bool skip_ws() noexcept;
  std::string_view parse_string();
  std::string_view scan_number();
  void enter();
  void expect_literal(std::string_view literal);
  nlohmann::json parse_value();
  std::string describe_scalar();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_ = false;
  std::size_t member_end_ = 0;
  std::string scratch_;
};

}  // namespace sarovel::json
