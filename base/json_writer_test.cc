/*
 * Compares the writer's output with literal expected text, byte for byte. The free append
 * functions are tried first, then whole documents built through JsonWriter, then input that must
 * leave the writer failed. Each table case starts with a fresh string, so one result cannot affect
 * the next.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace base {
namespace {

TEST(JsonWriterTest, StringEscapingMatchesHostClients) {
  struct Case {
    const char* name;
    // A std::string can carry the zero byte of the "nul" case, which a C string would cut off.
    std::string in;
    std::string out;
  };
  // Each bad byte gets its own replacement: the overlong pair C0 AF gives two and the encoded
  // surrogate ED A0 80 gives three.
  const Case cases[] = {
      {"plain", "ok", R"("ok")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"multibyte kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"invalid utf8",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, DoublesUseShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  // 1e20 and 1e21 sit on either side of the switch to exponent form, and 0.000001 is the smallest
  // magnitude still written in fixed form.
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {-2.5, "-2.5"},
                        {0.1, "0.1"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {1.5e-7, "1.5e-7"},
                        {0.000001, "0.000001"},
                        {123.456, "123.456"},
                        {-1e-9, "-1e-9"},
                        // Large values keep only the digits that read back the same.
                        {12345678901234567890.0, "12345678901234567000"},
                        {123456789012345678e3, "123456789012345680000"},
                        {-0.0, "-0"},
                        {0.00012, "0.00012"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(&out, c.in));
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  // One string serves both failing calls, so its being empty at the end shows that neither
  // appended anything.
  EXPECT_FALSE(AppendJsonDouble(&out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(&out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(JsonWriterTest, NestedDocumentIsCompactAndOrdered) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("z");
  w.String("first");
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest uint64_t, which is beyond the range of Int.
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("raw");
  w.Raw(" { \"k\" : [ 1 , 2.50 ], \"s\": \"<x> \\u0041\" } ");
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"z":"first","a":[-1,18446744073709551615,true,null,{}],)"
                 R"("raw":{"k":[1,2.50],"s":"\u003cx\u003e \u0041"}})");
}

TEST(JsonWriterTest, OmitEmptyMembersWriteNothingAndKeepCommasRight) {
  struct Case {
    const char* name;
    std::string text;
    int64_t number;
    bool flag;
    std::map<std::string, std::string> map;
    const char* want;
  };
  // When all optional members are left out, no comma may follow "n":0; when just the map is
  // written, it needs exactly one. The map is given as b, a and comes out sorted.
  const Case cases[] = {
      {"all empty", "", 0, false, {}, R"({"always":"","n":0})"},
      {"all set",
       "x",
       -3,
       true,
       {{"b", "2"}, {"a", "1"}},
       R"({"always":"x","n":-3,"text":"x","number":-3,"flag":true,"map":{"a":"1","b":"2"}})"},
      {"only the last", "", 0, false, {{"k", "<"}}, R"({"always":"","n":0,"map":{"k":"\u003c"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.StringMember("always", c.text);
    w.IntMember("n", c.number);
    w.StringMemberOmitEmpty("text", c.text);
    w.IntMemberOmitZero("number", c.number);
    w.BoolMemberOmitFalse("flag", c.flag);
    w.StringMapMemberOmitEmpty("map", c.map);
    w.EndObject();
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, BadValuesMarkTheWriterFailed) {
  for (const char* raw : {"{", "[1,]", "01", "\"x", "tru", "1 2", "{\"a\" 1}", "\"\\x\"",
                          "\"\\\xEF\"", "\"\\u12\"", "\"\\u12g4\""}) {
    std::string out;
    // A new writer per input is needed because a failed one stays failed.
    JsonWriter w(&out);
    w.Raw(raw);
    EXPECT_FALSE(w.ok()) << raw;
  }
  std::string out;
  JsonWriter w(&out);
  w.Double(std::nan(""));
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace base
