/*
 * Checks the tree through its public calls: text is parsed, sometimes edited, and then compared as
 * encoded text or judged by the error it gives. Comparing whole strings pins member order, number
 * text and escapes together.
 */
#include "base/json_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_error.h"

namespace base {
namespace {

// The input is already compact and escaped the way the writer does it, so the output can be
// compared with it directly. Both 1.50 and the 23-digit integer would change if numbers were
// converted to double on the way.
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
  // "{}]" and "1,2" matter because ParseJson wraps its input in brackets: both begin as plausible
  // array content, and the end check and the value count are what refuse them.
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
    SCOPED_TRACE(c.name);
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(Is(parsed.error(), Code::kInvalidArgument));
    // Typed, so that a malformed upstream answer classifies as such through any wrapping.
    EXPECT_TRUE(IsJsonError(Errorf("decode: {}", parsed.error())));
  }
}

TEST(JsonTreeTest, NestingIsBoundedWithoutDeepRecursion) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(ParseJson(nested(kJsonTreeMaxDepth, '[', ']')).ok());
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    // Objects need keys: {"a":{"a":...}}.
    std::string deep;
    const size_t depth = kJsonTreeMaxDepth + 1;
    if (open == '[') {
      deep = nested(depth, '[', ']');
    } else {
      // Writes 256 openings with a key and then a bare "{", which makes 257 levels, one past the
      // default limit.
      for (size_t i = 0; i < depth; ++i) deep += i + 1 < depth ? R"({"a":)" : "{";
      deep += std::string(depth, '}');
    }
    auto parsed = ParseJson(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(IsJsonError(parsed.error()));
    EXPECT_EQ(parsed.error().Message(), "invalid JSON: nested too deeply");
  }
  // Far past the bound (an attacker's 64 KiB of brackets) is the same plain error.
  EXPECT_FALSE(ParseJson(nested(32768, '[', ']')).ok());
  EXPECT_TRUE(ParseJson("[[1]]", 2).ok());
  EXPECT_FALSE(ParseJson("[[1]]", 1).ok());
}

TEST(JsonTreeTest, SetReplacesInPlaceAndAppendsNew) {
  auto parsed = ParseJson(R"({"metadata":{"name":"a"},"spec":{"x":1}})");
  ASSERT_TRUE(parsed.ok());
  Json obj = *parsed;
  obj.ObjectAt("metadata").Set("name", Json::String("b"));
  obj.ObjectAt("metadata").Set("resourceVersion", Json::String("7"));
  // Set returns the stored member, so the chained call edits the new object inside the tree and
  // not a copy.
  obj.Set("status", Json::Object()).Set("done", Json::Bool(true));
  EXPECT_EQ(
      obj.Encode(),
      R"({"metadata":{"name":"b","resourceVersion":"7"},"spec":{"x":1},"status":{"done":true}})");
  EXPECT_EQ(obj.Find("metadata")->StringAt("name"), "b");
  EXPECT_TRUE(obj.Erase("spec"));
  EXPECT_EQ(obj.Find("spec"), nullptr);
}

}  // namespace
}  // namespace base
