/*
 * Checks Writer output against `nlohmann` dumps of the same data. Objects, arrays, nested free
 * values and string escapes must match a two-space dump byte for byte, and invalid UTF-8 passed to
 * `string()` throws. `append_answer_string` is compared with the compact dump, which replaces
 * invalid bytes.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace sarovel::json {
namespace {

TEST(Writer, MatchesTheTwoSpaceLayoutOfTheRecordFiles) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("empty_obj");
  w.begin_object();
  w.end_object();
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("list");
  w.begin_array();
  // The string mixes a quote, a backslash, a newline, a control byte and a multi-byte character.
  w.string("x\"\\\n\x01\xc3\xa9");
  w.null();
  w.begin_object();
  w.key("k");
  w.boolean(false);
  w.end_object();
  w.end_array();
  w.key("free");
  // A free value written from a parsed `nlohmann::json` comes out with its keys sorted (a, b, z),
  // because that object type keeps its keys sorted.
  w.value(nlohmann::json::parse(R"({"z":1.5,"b":[],"a":{"y":-1,"x":"s"}})"));
  w.end_object();

  // `ordered_json` keeps insertion order, so this expected text follows the order of the writes;
  // dump(2) gives the two-space layout.
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      "{\"a\":1,\"empty_obj\":{},\"empty_list\":[],\"list\":[\"x\\\"\\\\\\n\\u0001\xc3\xa9\",null,{\"k\":"
      "false}],"
      "\"free\":{\"a\":{\"x\":\"s\",\"y\":-1},\"b\":[],\"z\":1.5}}");
  EXPECT_EQ(w.text(), expected.dump(2));
}

TEST(Writer, RefusesInvalidUtf8) {
  Writer w;
  EXPECT_THROW(w.string("\xff"), Error);
}

// Answers written as text must not differ by a byte from answers dumped from a value, whatever the text:
// escapes, controls, DEL, multi-byte characters, and bytes that are not UTF-8 (replaced, as the dump does).
TEST(AnswerString, MatchesTheCompactDumpOfTheSameText) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "",
      "plain ASCII 0-9",
      "quote \" backslash \\ slash /",
      "controls \x01\x08\t\n\x0b\x0c\r\x1f and NUL \0 end"s,
      "DEL \x7f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
      "lone continuation \x80 here",
      "truncated \xe2\x82",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "above the range \xf4\x90\x80\x80",
      "\xff\xfe",
      "valid then invalid: \xc3\xa9\xff\\\"",
  };
  for (const std::string& text : texts) {
    // The brackets make the text comparable with the dump of a one-element array.
    std::string written = "[";
    append_answer_string(written, text);
    written += "]";
    const std::string dumped =
        nlohmann::json::array({text}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The trace shows the text with ASCII escaping, so that unprintable bytes are visible in the
    // failure output.
    EXPECT_EQ(written, dumped) << "text: "
                               << nlohmann::json(text).dump(-1, ' ', true,
                                                            nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace sarovel::json
