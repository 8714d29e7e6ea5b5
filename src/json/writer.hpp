#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sarovel::json {

// Streaming writer of the record files' layout: two spaces per level, every member and element on its
// own line, ": " after a name, "{}" and "[]" for empty containers, no final line end. Members leave in
// the order they are written, so records come out in field order; free values (`value`) come out with
// their object keys in byte order. Text must be valid UTF-8 ("text contains invalid UTF-8 characters").
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // Starts a member of the current object; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t number);
  void i64(std::int64_t number);
  void boolean(bool flag);
  void null();
  void value(const nlohmann::json& free_value);

  // The indentation level the next line would have, for writers that nest into another document.
  std::size_t depth() const noexcept { return stack_.size(); }

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void close(char bracket);

  struct Level {
    bool object;
    bool empty;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string (quotation mark, backslash and control characters escaped). Throws
// Error "text contains invalid UTF-8 characters" when it is not UTF-8.
void append_quoted(std::string& out, std::string_view text);

// Appends `text` as a JSON string exactly as the compact dump of an API answer writes it (the
// library's dump with invalid bytes replaced): UTF-8 text as append_quoted writes it, and text that is
// not UTF-8 through the library itself, so that an answer written as text and one dumped from a value
// never differ. Cannot fail.
void append_answer_string(std::string& out, std::string_view text);

}  // namespace sarovel::json
