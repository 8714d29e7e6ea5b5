/*
 * Builds indented JSON text in out_. Every value call first runs before_value, which reads the
 * stack of open containers and the after_key_ flag to put the comma and line break in front of the
 * value. key does the same for member names, and close does it for brackets, so separators are
 * written only before the next item. Strings go through append_quoted, which refuses non-UTF-8
 * before escaping.
 */
#include "json/writer.hpp"

#include <charconv>

#include "core/error.hpp"
#include "json/utf8.hpp"

namespace sarovel::json {

namespace {

// `text`, valid UTF-8, as a JSON string.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied. Bytes that need no escape, every byte of a multi-byte
  // sequence included, are appended as one slice when an escape or the end of the text is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) throw Error("text contains invalid UTF-8 characters");
  append_escaped(out, text);
}

void append_answer_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
    return;
  }
  out.append(
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value written right after key stays on the key's line, after ": ".
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  // The first item of a container takes no comma. Every item starts a new line indented two spaces
  // per open level, e.g. four spaces inside two levels.
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline_indent();
}

void Writer::key(std::string_view name) {
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline_indent();
  append_quoted(out_, name);
  out_.append(": ");
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::close(char bracket) {
  // Popping first makes the closing bracket indent at the parent's level. An empty container
  // closes on its own line, as "{}" or "[]".
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline_indent();
  out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::u64(std::uint64_t number) {
  before_value();
  // 24 bytes hold the longest result: 20 digits for 2^64-1, or a sign and 19 digits for the int64
  // minimum.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::i64(std::int64_t number) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::boolean(bool flag) {
  before_value();
  out_.append(flag ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      // items() follows the value's own object order, which for nlohmann::json's default std::map
      // is byte order of the keys.
      for (const auto& [name, item] : v.items()) {
        key(name);
        value(item);
      }
      end_object();
      return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      return;
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null in the library's own shortest round-trip form.
      before_value();
      out_.append(v.dump());
  }
}

}  // namespace sarovel::json
