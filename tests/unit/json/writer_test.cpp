#include "json/writer.hpp"

#include <gtest/gtest.h>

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
  w.string("x\"\\\n\x01\xc3\xa9");
  w.null();
  w.begin_object();
  w.key("k");
  w.boolean(false);
  w.end_object();
  w.end_array();
  w.key("free");
  w.value(nlohmann::json::parse(R"({"z":1.5,"b":[],"a":{"y":-1,"x":"s"}})"));
  w.end_object();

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

}  // namespace
}  // namespace sarovel::json
