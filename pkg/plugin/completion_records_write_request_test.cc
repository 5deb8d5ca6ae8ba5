/*
 * Tests the completion write decoder through its one public function. Accepted bodies go through
 * MustDecode and are compared with expected fields, while refused ones are checked for a failed
 * result. The cases cover field mapping, null and repeated keys, integer range, byte-exact
 * strings, white space, malformed input, and both sides of the nesting and size limits.
 */
#include "pkg/plugin/completion_records_write_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace plugin {
namespace {

// A refused body is recorded as a failure without ending the test; the empty request returned then
// keeps the caller from reading a value that is not there.
completionWriteRequest MustDecode(std::string_view body) {
  base::Result<completionWriteRequest> r = decodeCompletionWriteBody(body);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : completionWriteRequest{};
}

// {"x": [[...[1]...]]} with the unknown member's arrays opening `levels` levels below the body.
std::string NestedUnknown(int levels) {
  // NestedUnknown(2) gives {"x":[[1]]}, whose innermost array is at level 3 counting the body.
  return R"({"x":)" + std::string(levels, '[') + "1" + std::string(levels, ']') + "}";
}

// The unknown member holds 2.5e3 on purpose: the integers-only rule applies to the listed number
// members, not to ignored values.
TEST(CompletionWriteRequestTest, DecodesEveryListedMember) {
  const completionWriteRequest got = MustDecode(R"({
    "guideSource": "docs", "guideId": "g-1", "guideTitle": "Title", "guideCategory": "interactive",
    "pathId": "p", "completionPercent": 40, "source": "manual",
    "completedAt": "2025-03-04T05:06:07Z", "durationMs": 1999, "platform": "oss",
    "idempotencyKey": "k", "attemptId": "a", "attemptStartedAt": "2025-03-04T05:00:00Z",
    "unknown": {"nested": [1, 2.5e3, "s", true, false, null]}
  })");
  completionWriteRequest want;
  want.guide_source = "docs";
  want.guide_id = "g-1";
  want.guide_title = "Title";
  want.guide_category = "interactive";
  want.path_id = "p";
  want.completion_percent = 40;
  want.source = "manual";
  want.completed_at = "2025-03-04T05:06:07Z";
  want.duration_ms = 1999;
  want.platform = "oss";
  want.idempotency_key = "k";
  want.attempt_id = "a";
  want.attempt_started_at = "2025-03-04T05:00:00Z";
  EXPECT_EQ(got, want);
  EXPECT_EQ(MustDecode("{}"), completionWriteRequest{});
}

TEST(CompletionWriteRequestTest, NullIsNotGivenAndTheLastRepeatedKeyWins) {
  completionWriteRequest r =
      MustDecode(R"({"guideId":null,"completionPercent":null,"durationMs":null,"attemptId":null})");
  EXPECT_EQ(r, completionWriteRequest{});
  // A later null must clear the 5 read before it, not leave it standing.
  EXPECT_FALSE(MustDecode(R"({"durationMs":5,"durationMs":null})").duration_ms.has_value());
  // An explicit 0 stays distinct from a duration that was not given.
  EXPECT_EQ(MustDecode(R"({"durationMs":null,"durationMs":0})").duration_ms, 0);
  EXPECT_EQ(MustDecode(R"({"guideId":"a","guideId":"b"})").guide_id, "b");
  // Keys are matched exactly, after unescaping.
  EXPECT_EQ(MustDecode(R"({"GuideId":"a","guideid":"b"})").guide_id, "");
  EXPECT_EQ(MustDecode(R"({"guide\u0049d":"a"})").guide_id, "a");
}

TEST(CompletionWriteRequestTest, IntegersAreSigned64BitAndNeverNarrowed) {
  // 4294967396 is 2^32 + 100. Cut to 32 bits it would become 100 and look like a valid percentage.
  EXPECT_EQ(MustDecode(R"({"completionPercent":4294967396})").completion_percent, 4294967396);
  EXPECT_EQ(MustDecode(R"({"completionPercent":-0})").completion_percent, 0);
  // The two ends of the signed 64-bit range must still pass; the values one step beyond them are
  // among the invalid bodies below.
  EXPECT_EQ(MustDecode(R"({"durationMs":9223372036854775807})").duration_ms,
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MustDecode(R"({"durationMs":-9223372036854775808})").duration_ms,
            std::numeric_limits<int64_t>::min());
}

TEST(CompletionWriteRequestTest, StringsKeepTheirBytesForValidation) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"raw bad byte",
       "{\"guideTitle\":\"a\xff"
       "b\"}",
       "a\xff"
       "b"},
      {"raw overlong", "{\"guideTitle\":\"\xc0\xaf\"}", "\xc0\xaf"},
      {"lone high surrogate", R"({"guideTitle":"\ud800"})", "\xed\xa0\x80"},
      {"lone low surrogate", R"({"guideTitle":"\uDC00x"})", "\xed\xb0\x80x"},
      {"high then non-low", R"({"guideTitle":"\ud800\u0041"})",
       "\xed\xa0\x80"
       "A"},
      {"surrogate pair", R"({"guideTitle":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {"escapes", R"({"guideTitle":"\"\\\/\b\f\n\r\t\u00e9\u2028"})",
       "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x80\xa8"},
      {"zero byte", R"({"guideTitle":"a\u0000b"})", std::string("a\0b", 3)},
      {"raw utf-8", "{\"guideTitle\":\"\xe6\x97\xa5\"}", "\xe6\x97\xa5"},
  };
  // The trace uses the case name because several bodies hold raw bytes that would not print well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustDecode(c.body).guide_title, c.want);
  }
}

TEST(CompletionWriteRequestTest, WhiteSpaceIsJsonsOwn) {
  EXPECT_EQ(MustDecode(" \t\r\n{ \"guideId\" :\n\"g\" ,\t\"pathId\":\"p\"\r}\n\t ").path_id, "p");
  // Form feed, vertical tab, no-break space, byte-order mark and em space count as white space
  // elsewhere or are often dropped silently, but here each one must make the body fail.
  for (const char* body : {"\f{}", "{}\f", "{\v}", "\xc2\xa0{}", "{}\xc2\xa0", "\xef\xbb\xbf{}",
                           "{\"guideId\":\xe2\x80\x83\"g\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeCompletionWriteBody(body).ok());
  }
}

TEST(CompletionWriteRequestTest, InvalidBodiesAreOneError) {
  // 18446744073709551716 is 2^64 + 100, which would wrap to 100 if overflow went unnoticed. The
  // last body ends right after a backslash, so the reader must not look for the escaped character
  // beyond the end.
  const char* cases[] = {
      // not one object
      "",
      "   ",
      "null",
      "[]",
      "\"x\"",
      "1",
      "{}{}",
      "{} {}",
      "{}x",
      "{},",
      "{}]",
      // wrong types, null aside
      R"({"completionPercent":"5"})",
      R"({"completionPercent":true})",
      R"({"guideId":5})",
      R"({"guideId":true})",
      R"({"guideId":{}})",
      R"({"guideId":["g"]})",
      R"({"durationMs":"1"})",
      R"({"durationMs":false})",
      R"({"attemptStartedAt":0})",
      // fractions, exponents and overflow are not integers
      R"({"completionPercent":50.0})",
      R"({"completionPercent":5e1})",
      R"({"completionPercent":1E2})",
      R"({"completionPercent":-0.5})",
      R"({"durationMs":1.5})",
      R"({"durationMs":9223372036854775808})",
      R"({"durationMs":-9223372036854775809})",
      R"({"completionPercent":18446744073709551716})",
      // malformed JSON, also inside ignored members
      R"({"a":})",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({,})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":truex})",
      R"({"a":"x})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":{"b"}})",
      R"({"a":{1:2}})",
      "{'a':1}",
      "{\"a\":\"tab\there\"}",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud800\u12"})",
      R"({"guideId":"g")",
      "{\"guideId\":\"g\\",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    base::Result<completionWriteRequest> r = decodeCompletionWriteBody(body);
    // Must be an ASSERT, since the next line reads the error, which only a failed result has. It
    // also ends the loop at the first body wrongly accepted.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid request body");
  }
}

TEST(CompletionWriteRequestTest, NestingIsBoundedWithoutDeepRecursion) {
  // The body is level 1, so an ignored member may open 63 more.
  EXPECT_TRUE(decodeCompletionWriteBody(NestedUnknown(kCompletionWriteMaxDepth - 1)).ok());
  // One array more than the line above: 64 arrays open levels 2 to 65.
  EXPECT_FALSE(decodeCompletionWriteBody(NestedUnknown(kCompletionWriteMaxDepth)).ok());
  // The same depth built from objects, because the limit must hold for both kinds of container.
  const std::string objects = R"({"x":)" + [] {
    std::string s;
    for (int i = 0; i < kCompletionWriteMaxDepth; ++i) s += R"({"y":)";
    return s + "1" + std::string(kCompletionWriteMaxDepth, '}');
  }() + "}";
  EXPECT_FALSE(decodeCompletionWriteBody(objects).ok());
  // 64 KiB of brackets: refused at the bound, long before the stack would matter.
  const int deep = static_cast<int>(kCompletionWriteBodyLimit / 2) - 4;
  // With deep at 32764 the body has 2 * 32764 + 7 = 65535 bytes. It stays within the size limit,
  // so the refusal comes from the nesting check.
  EXPECT_FALSE(decodeCompletionWriteBody(NestedUnknown(deep)).ok());
  // A wrongly typed known member is refused whatever it holds.
  EXPECT_FALSE(decodeCompletionWriteBody(R"({"guideId":[[[[1]]]]})").ok());
}

TEST(CompletionWriteRequestTest, BodyLimitIs65536Bytes) {
  // Pads with spaces before the closing brace, so the result is valid JSON of exactly `size`
  // bytes. The size must be at least 15, the length without padding, or the subtraction wraps.
  auto padded = [](size_t size) {
    std::string body = R"({"guideId":"g")";
    body.append(size - body.size() - 1, ' ');
    return body + "}";
  };
  ASSERT_EQ(padded(kCompletionWriteBodyLimit).size(), 65536u);
  EXPECT_EQ(MustDecode(padded(kCompletionWriteBodyLimit)).guide_id, "g");
  // The extra byte is only one more space, so nothing but the size can cause the refusal.
  EXPECT_FALSE(decodeCompletionWriteBody(padded(kCompletionWriteBodyLimit + 1)).ok());
}

}  // namespace
}  // namespace plugin
