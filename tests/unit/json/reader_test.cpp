/*
 * Tests how records, free values and strings are read from JSON text. Each `describe` overload
 * returns a function-local static Record that lists a type's fields in order, so the same record
 * can be read from an object whose members come in any order or from an array holding the values
 * in field order. A failure is thrown as ReadError. Its `what()` is the reason followed by "at
 * line L column C", and its category, path and reason can also be read on their own. `Writer`
 * output is read back so that escaped text must round-trip unchanged.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace sarovel::json {
namespace {

// Two fields, so the array form needs exactly two elements, and the `uint16_t` member supplies the
// out-of-range and wrong-type cases below.
struct Pair {
  std::uint16_t a = 0;
  std::string b;
  // The defaulted equality lets EXPECT_EQ compare whole Pairs, including when they are elements of
  // `Outer::list`.
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Outer {
  std::uint32_t n = 0;
  Pair pair;
  // Optional: the member may be left out or set to null, and either way it stays empty.
  std::optional<std::string> note;
  std::vector<Pair> list;
};

struct Loose {
  std::string keep;
};

const Record<Pair>& describe(std::type_identity<Pair>) {
  // The quoted name is the one messages use, as in "expected struct Pair", and the field order
  // fixes both the array positions and the order of names in "expected one of" messages.
  static const Record<Pair> r{"struct Pair", {field<&Pair::a>("a"), field<&Pair::b>("b")}};
  return r;
}
const Record<Outer>& describe(std::type_identity<Outer>) {
  static const Record<Outer> r{"struct Outer",
                               {field<&Outer::n>("n"), field<&Outer::pair>("pair"),
                                field<&Outer::note>("note"), field<&Outer::list>("list")}};
  return r;
}
const Record<Loose>& describe(std::type_identity<Loose>) {
  // With UnknownMembers::skip, a member that has no field is passed over whatever its shape
  // instead of failing the read, but a repeated known member is still refused.
  static const Record<Loose> r{"struct Loose", {field<&Loose::keep>("keep")}, UnknownMembers::skip};
  return r;
}

// The message of reading `text` as T, or "" when it reads.
template <typename T>
std::string error_of(std::string_view text) {
  // Returns "" on success, so a valid input is checked by comparing against an empty expected
  // message.
  try {
    read_document<T>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "";
}

TEST(RecordReader, ObjectAndArrayFormsReadAlike) {
  // The members come in an order different from the fields, and the optional `note` is left out
  // altogether.
  const Outer a = read_document<Outer>(R"({"list": [], "pair": {"b": "x", "a": 7}, "n": 1})");
  // The array form takes values by position: the nested Pair is an array too, and null fills the
  // optional `note`.
  const Outer b = read_document<Outer>(R"([1, [7, "x"], null, []])");
  EXPECT_EQ(a.pair, (Pair{7, "x"}));
  EXPECT_EQ(b.pair, a.pair);
  EXPECT_EQ(a.n, 1u);
  EXPECT_FALSE(a.note.has_value());
  EXPECT_FALSE(b.note.has_value());
  // Forms mix freely within one document: an outer object holds an array-form Pair and a list of
  // array-form Pairs.
  EXPECT_EQ(read_document<Outer>(R"({"n":1,"pair":[1,""],"note":"hi","list":[[2,"y"]]})").list.at(0),
            (Pair{2, "y"}));
}

TEST(RecordReader, MessagesAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":"x","c":2})", "unknown field `c`, expected `a` or `b` at line 1 column 18"},
      {R"({"a":1,"a":2,"b":""})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {"{\n  \"b\": \"x\"\n}", "missing field `a` at line 3 column 1"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([1,"x",3])", "trailing characters at line 1 column 7"},
      {R"([1,"x",])", "trailing comma at line 1 column 8"},
      {R"("pair")", "invalid type: string \"pair\", expected struct Pair at line 1 column 6"},
      {R"({"a":"1","b":""})", "invalid type: string \"1\", expected u16 at line 1 column 8"},
      {R"({"a":65536,"b":""})", "invalid value: integer `65536`, expected u16 at line 1 column 10"},
      {R"({"a":-1,"b":""})", "invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {R"({"a":1.5,"b":""})", "invalid type: floating point `1.5`, expected u16 at line 1 column 8"},
      {R"({"a":1,"b":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"a":1,"b":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"a":1,"b":""} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"a":1,"b":"x)", "EOF while parsing a string at line 1 column 13"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":""})", "expected `,` or `}` at line 1 column 8"},
      {R"({a:1})", "key must be a string at line 1 column 2"},
      {R"({"a":01,"b":""})", "invalid number at line 1 column 7"},
      {R"({"a":1,"b":"\q"})", "invalid escape at line 1 column 14"},
      {"{\"a\":1,\"b\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"a\":1,\"b\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 13"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a":+1})", "expected value at line 1 column 6"},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of<Pair>(text), message) << text;
  // With four fields, the expected names take the "one of" form and follow declaration order.
  EXPECT_EQ(error_of<Outer>(R"({"n":1,"pair":[1,"x"],"list":[],"zz":0})"),
            "unknown field `zz`, expected one of `n`, `pair`, `note`, `list` at line 1 column 36");
}

TEST(RecordReader, ErrorCategoriesAndPaths) {
  // Returns a copy of the thrown ReadError so the test can check its category, path and reason
  // separately.
  auto error = [](std::string_view text) -> ReadError {
    try {
      read_document<Outer>(text);
    } catch (const ReadError& e) {
      return e;
    }
    ADD_FAILURE() << "read " << text;
    // This is reached only after ADD_FAILURE, so that the lambda still returns a value.
    return ReadError("", JsonCategory::data, {});
  };
  const ReadError nested = error(R"({"n":1,"pair":{"a":1,"b":2},"list":[],"note":null})");
  EXPECT_EQ(nested.category(), JsonCategory::data);
  // The path joins member names with dots, down to the value that failed.
  EXPECT_EQ(nested.path(), "pair.b");
  EXPECT_EQ(nested.reason(), "invalid type: integer `2`, expected a string");
  // The element at index 1 is an array with one value for a two-field Pair, so the path stops at
  // the element and does not go into it.
  EXPECT_EQ(error(R"({"n":1,"pair":[1,"x"],"list":[[1,"a"],[2]]})").path(), "list[1]");
  // Five values for a four-field record is a data error, not a syntax error.
  EXPECT_EQ(error(R"([1,[1,"x"],null,[],5])").category(), JsonCategory::data);
  EXPECT_EQ(error(R"({"n":1,"pair":[1,"x"],"list":[[1,"a"],[2,3]]})").path(), "list[1][1]");
  EXPECT_EQ(error(R"({"n":1)").category(), JsonCategory::eof);
  EXPECT_EQ(error(R"({"n":1 x)").category(), JsonCategory::syntax);
  // An error in the top-level value has the path ".".
  EXPECT_EQ(error(R"(7)").path(), ".");
}

TEST(RecordReader, SkipsUnknownMembersOfAnyShapeWhenAsked) {
  // The skipped members include nested objects, arrays, null and an exponent number, and none of
  // them fails the read.
  EXPECT_EQ(read_document<Loose>(R"({"x":{"y":[1,{"z":null}]},"keep":"k","w":-2.5e3})").keep, "k");
  EXPECT_EQ(error_of<Loose>(R"({"keep":"k","keep":"j"})"), "duplicate field `keep` at line 1 column 18");
}

TEST(RecordReader, DepthLimit) {
  // For example, nested(2) is "[[]]".
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string at_limit = nested(DEPTH_LIMIT);
  const std::string beyond = nested(DEPTH_LIMIT + 1);
  // Exactly DEPTH_LIMIT levels are allowed; one level more fails both in `skip()` and in
  // `value()`.
  Reader ok(at_limit);
  EXPECT_NO_THROW(ok.skip());
  Reader deep(beyond);
  try {
    deep.skip();
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.reason(), "recursion limit exceeded");
  }
  Reader value_reader(beyond);
  EXPECT_THROW(value_reader.value(), ReadError);
}

// Only well-formed UTF-8 passes, wherever a string appears: a value, an escaped value (copied through
// the scratch buffer), a member name, a skipped member's value. The error points at the sequence's
// first byte.
TEST(RecordReader, Utf8FormsInStringsAndNames) {
  // `valid` decides whether the read must succeed or must fail with the UTF-8 message.
  struct Form {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Form forms[] = {
      {"U+0080, smallest two-byte form", "\xc2\x80", true},
      {"U+0800, smallest three-byte form", "\xe0\xa0\x80", true},
      {"U+D7FF, last before the surrogates", "\xed\x9f\xbf", true},
      {"U+E000, first after the surrogates", "\xee\x80\x80", true},
      {"U+10000, smallest four-byte form", "\xf0\x90\x80\x80", true},
      {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", true},
      {"U+FFFD itself", "\xef\xbf\xbd", true},
      {"high surrogate U+D800", "\xed\xa0\x80", false},
      {"low surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"overlong two-byte '/'", "\xc0\xaf", false},
      {"overlong three-byte '/'", "\xe0\x80\xaf", false},
      {"overlong four-byte '/'", "\xf0\x80\x80\xaf", false},
      {"U+110000, above the last code point", "\xf4\x90\x80\x80", false},
      {"lead byte F5", "\xf5\x80\x80\x80", false},
      {"lone continuation byte", "\x80", false},
      {"truncated three-byte form", "\xe2\x82", false},
  };
  const std::string places[] = {"value", "escaped value", "member name", "skipped value"};
  for (const auto& form : forms) {
    for (const auto& place : places) {
      std::string text;
      if (place == "value") text = "{\"keep\":\"" + form.bytes + "\"}";
      if (place == "escaped value") text = "{\"keep\":\"\\n" + form.bytes + "\"}";
      if (place == "member name") text = "{\"\\n\\t" + form.bytes + "\":1,\"keep\":\"\"}";
      if (place == "skipped value") text = "{\"x\":\"" + form.bytes + "\",\"keep\":\"\"}";
      // `find` gives a 0-based offset, so adding 1 gives the column of the sequence's first byte.
      // In the "value" place, the prefix {"keep":" is 9 characters long, so the first byte is at
      // column 10.
      const std::size_t column = text.find(form.bytes) + 1;
      std::string expected;
      // Valid forms keep `expected` empty, which is the result `error_of` gives when the read
      // succeeds.
      if (!form.valid) expected = "invalid UTF-8 in string at line 1 column " + std::to_string(column);
      EXPECT_EQ(error_of<Loose>(text), expected) << form.what << ", in the " << place;
      if (form.valid && place == "value") {
        // The bytes come back unchanged.
        EXPECT_EQ(read_document<Loose>(text).keep, form.bytes) << form.what;
      }
      if (form.valid && place == "escaped value") {
        // The escape becomes a newline, and the bytes follow it unchanged.
        EXPECT_EQ(read_document<Loose>(text).keep, "\n" + form.bytes) << form.what;
      }
    }
  }
}

TEST(RecordReader, StringsAndFreeValues) {
  Reader r(R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", {"b":1,"a":[true,null,-3,1.5,18446744073709551615]}])");
  const nlohmann::json v = r.value();
  EXPECT_EQ(v[0].get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Keys come out sorted because the free value is a plain `nlohmann::json` object, and the
  // largest u64 stays an integer.
  EXPECT_EQ(v[1].dump(), R"({"a":[true,null,-3,1.5,18446744073709551615],"b":1})");
  // A low surrogate escape with no high surrogate before it is refused.
  Reader lone(R"("\udc00")");
  EXPECT_THROW(lone.value(), ReadError);
  Reader u64max("18446744073709551615");
  EXPECT_EQ(u64max.u64(), 18446744073709551615ull);
  // One more than the largest u64 is refused, and the message quotes the number as it was written.
  Reader u64over("18446744073709551616");
  try {
    u64over.u64();
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.reason(), "invalid value: integer `18446744073709551616`, expected u64");
  }
}

TEST(RecordReader, MarkAndResetAllowLookahead) {
  Reader r(R"({"x": 1, "tag": "b"})");
  // The mark is taken before anything is read, so a reset returns to the start of the whole
  // object.
  const auto m = r.mark();
  r.begin_object("x");
  std::string tag;
  // `next_member` yields the member names in turn and an empty optional once the object closes.
  while (auto key = r.next_member()) {
    if (*key == "tag") {
      tag = r.string();
    } else {
      // Members that are not needed must be skipped so that the reader stands at the next member.
      r.skip();
    }
  }
  EXPECT_EQ(tag, "b");
  r.reset(m);
  EXPECT_EQ(r.value()["x"], 1);
  // After the reset, `value()` consumes the whole document again, so nothing is left for
  // `finish()` to refuse.
  EXPECT_NO_THROW(r.finish());
}

TEST(RecordReader, ExpectedNames) {
  const std::vector<std::string_view> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  // The phrasing depends on the count: a message for none, a single name, "or" for two, and "one
  // of" with commas for three or more.
  EXPECT_EQ(expected_names(none), "there are no fields");
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`a` or `b`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
}

// Strings whose escapes stand between plain text: every character before, between and after the escapes
// must survive the read, in record fields, member names and free values alike.

struct Named {
  // With a single field, the array form is a one-element array, which the `a` writer below
  // produces.
  std::string text;
};

const Record<Named>& describe(std::type_identity<Named>) {
  static const Record<Named> r{"struct Named", {field<&Named::text>("text")}};
  return r;
}

TEST(RecordReader, PlainTextAroundEscapesIsKept) {
  const std::vector<std::string> texts = {
      "Bob's \"Lobby\" server",
      "C:\\servers\\eu west\\bin",
      "line one\nline two\tend",
      "caf\xc3\xa9 \"n\xc3\xb8rd\" \xf0\x9f\x98\x80 tail",
      "a\\",
      "\"",
      "x\"y\"z",
  };
  for (const std::string& text : texts) {
    Writer w;
    w.begin_object();
    w.key("text");
    w.string(text);
    w.end_object();
    // The Writer escapes the text, and the reader must give back exactly the original bytes.
    EXPECT_EQ(read_document<Named>(w.text()).text, text) << w.text();
    // The same text through the free-value reader and as an array element.
    Reader free(w.text());
    EXPECT_EQ(free.value()["text"].get<std::string>(), text);
    Writer a;
    a.begin_array();
    a.string(text);
    a.end_array();
    // The same text, read from the array form of the record.
    EXPECT_EQ(read_document<Named>(a.text()).text, text) << a.text();
  }
  // \u escapes between plain runs, and a member name with an escape.
  EXPECT_EQ(read_document<Named>(R"({"text":"one\u0020two\u00e9three"})").text, "one two\xc3\xa9three");
  // An escape inside a member name must still match the field name "text".
  EXPECT_EQ(read_document<Named>(R"({"te\u0078t":"plain"})").text, "plain");
}

}  // namespace
}  // namespace sarovel::json
