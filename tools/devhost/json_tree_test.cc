/*
 * Checks the tree through parse, edit and encode: text must come back byte for byte, malformed
 * text must be refused, and edits must leave untouched members where they were.
 */
#include "tools/devhost/json_tree.h"

#include <gtest/gtest.h>

namespace devhost {
namespace {

TEST(JsonTreeTest, RoundTripKeepsOrderAndNumberText) {
  const std::string text =
      R"({"b":1.50,"a":[true,false,null,-0,12345678901234567890123],"s":"x\u003cy","e":{}})";
  auto parsed = ParseJson(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->Encode(), text);
}

TEST(JsonTreeTest, RejectsMalformedText) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"two values", "1 2"},
      {"comma list", "1,2"},
      {"trailing bracket", "{}]"},
      {"bad number", "[01]"},
      {"bare minus", "-"},
      {"truncated", "{\"a\":"},
      {"bad atom", "tru"},
      {"unquoted key", "{a:1}"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(base::Is(parsed.error(), base::Code::kInvalidArgument));
  }
}

TEST(JsonTreeTest, SetReplacesInPlaceAndAppendsNew) {
  auto parsed = ParseJson(R"({"metadata":{"name":"a"},"spec":{"x":1}})");
  ASSERT_TRUE(parsed.ok());
  Json obj = *parsed;
  obj.ObjectAt("metadata").Set("name", Json::String("b"));
  obj.ObjectAt("metadata").Set("resourceVersion", Json::String("7"));
  obj.Set("status", Json::Object()).Set("done", Json::Bool(true));
  EXPECT_EQ(
      obj.Encode(),
      R"({"metadata":{"name":"b","resourceVersion":"7"},"spec":{"x":1},"status":{"done":true}})");
  EXPECT_EQ(obj.Find("metadata")->StringAt("name"), "b");
  EXPECT_TRUE(obj.Erase("spec"));
  EXPECT_EQ(obj.Find("spec"), nullptr);
}

}  // namespace
}  // namespace devhost
