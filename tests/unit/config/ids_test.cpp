/*
 * Unit tests for the identifier, digest and time helpers: UUID parsing and printing, random v4
 * generation and ordering, reading a UUID through the JSON reader, SHA-256 hex digests and random
 * tokens, and RFC 3339 formatting. Each test compares exact strings or error messages, so any
 * change to a canonical form or message text fails here.
 */
#include "config/ids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "json/record.hpp"

namespace sarovel::config {
namespace {

TEST(Uuid, AcceptedTextForms) {
  const std::string canonical = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  for (const char* form :
       {"6fa459ea-ee8a-3ca4-894e-db77e160355e", "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
        "6fa459eaee8a3ca4894edb77e160355e", "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
        "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e", "URN:UUID:6FA459EA-ee8a-3ca4-894e-db77e160355e"}) {
    // Every accepted spelling (upper case, no hyphens, braces, URN prefix in either case) must
    // print back as the same lower-case hyphenated text.
    EXPECT_EQ(Uuid::parse(form).to_string(), canonical) << form;
  }
}

TEST(Uuid, RefusedTextForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid UUID length 0: expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355",
       "invalid UUID length 35: expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355g", "invalid UUID character `g` at position 36"},
      {"6fa459eae-e8a-3ca4-894e-db77e160355e",
       "invalid UUID group layout: expected 8-4-4-4-12 hexadecimal digits"},
      {"{6fa459eaee8a3ca4894edb77e160355e}", "invalid UUID: the braced and URN forms must be hyphenated"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e160355e", "invalid UUID: unmatched brace"},
  };
  // Each refused text is checked twice: parse must throw with the exact message, and try_parse
  // must return an empty optional instead.
  for (const auto& [text, message] : cases) {
    try {
      Uuid::parse(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
    EXPECT_FALSE(Uuid::try_parse(text).has_value());
  }
}

TEST(Uuid, RandomV4AndOrder) {
  const Uuid a = Uuid::random_v4();
  const std::string text = a.to_string();
  // In the hyphenated form, index 14 holds the version digit and index 19 the variant digit; a v4
  // value has version 4 and a variant digit of 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(a, Uuid::random_v4());
  EXPECT_TRUE(Uuid().is_nil());
  std::map<Uuid, int> by_id;
  std::set<std::string> by_text;
  for (int i = 0; i < 50; ++i) {
    const Uuid id = Uuid::random_v4();
    by_id[id] = i;
    by_text.insert(id.to_string());
  }
  // Walking the map and the sorted set side by side shows that Uuid ordering matches the byte
  // order of the canonical text.
  auto it = by_text.begin();
  for (const auto& [id, _] : by_id) EXPECT_EQ(id.to_string(), *it++);
}

TEST(Uuid, JsonFormsAndMessages) {
  EXPECT_EQ(json::read_document<Uuid>(R"("6FA459EAEE8A3CA4894EDB77E160355E")").to_string(),
            "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  try {
    json::read_document<Uuid>("12");
    FAIL();
  } catch (const json::ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `12`, expected a formatted UUID string at line 1 column 2");
  }
  try {
    json::read_document<Uuid>(R"("xyz")");
    FAIL();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.category(), JsonCategory::data);
  }
}

TEST(Digests, Sha256AndTokens) {
  // The fixed digests of the empty and three-letter inputs pin the output to lower-case hex.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string a = random_hex_token();
  const std::string b = random_hex_token();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_sha256_hex(a));
  EXPECT_TRUE(is_sha256_hex(b));
  // A valid token is exactly 64 lower-case hex digits, so upper case and 63 characters both fail.
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
}

TEST(Time, Rfc3339DropsFractions) {
  // 2024-02-29T23:59:59.999999999Z
  EXPECT_EQ(format_rfc3339(std::timespec{1709251199, 999'999'999}), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_rfc3339(std::timespec{0, 0}), "1970-01-01T00:00:00Z");
  const std::string now = now_rfc3339();
  // Twenty characters is the fixed length of the form with seconds and a trailing Z and no
  // fraction.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace sarovel::config
