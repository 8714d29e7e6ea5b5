// Strings whose escapes stand between plain text: every character before, between and after the escapes
// must survive the read, in record fields, member names and free values alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace sarovel::json {
namespace {

struct Named {
  std::string text;
};

const Record<Named>& describe(std::type_identity<Named>) {
  static const Record<Named> r{"struct Named", {field<&Named::text>("text")}};
  return r;
}

TEST(AuditReaderStrings, PlainTextAroundEscapesIsKept) {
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
    EXPECT_EQ(read_document<Named>(w.text()).text, text) << w.text();
    // The same text through the free-value reader and as an array element.
    Reader free(w.text());
    EXPECT_EQ(free.value()["text"].get<std::string>(), text);
    Writer a;
    a.begin_array();
    a.string(text);
    a.end_array();
    EXPECT_EQ(read_document<Named>(a.text()).text, text) << a.text();
  }
  // \u escapes between plain runs, and a member name with an escape.
  EXPECT_EQ(read_document<Named>(R"({"text":"one\u0020two\u00e9three"})").text, "one two\xc3\xa9three");
  EXPECT_EQ(read_document<Named>(R"({"te\u0078t":"plain"})").text, "plain");
}

}  // namespace
}  // namespace sarovel::json
