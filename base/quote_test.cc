#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(GoQuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 kept
      {"\xff"
       "a",
       "\"\\xffa\""},                                // invalid byte
      {"\xc3", "\"\\xc3\""},                         // truncated sequence
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // encoded surrogate is not UTF-8
      {"a\"b\\\n\x01\xC3\xA9\xff", R"("a\"b\\\n\x01é\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

TEST(GoQuoteTest, QuotesABoundedPrefixOfLongTexts) {
  const std::string a256(256, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"at the bound", a256, "\"" + a256 + "\""},
      {"one byte over", a256 + "b", "\"" + a256 + "\"... (257 bytes)"},
      // A character that would straddle the bound is left out whole.
      {"no half character", std::string(255, 'a') + "\xc3\xa9",
       "\"" + std::string(255, 'a') + "\"... (257 bytes)"},
      {"escapes count the input's bytes", std::string(300, '\x01'),
       "\"" +
           [] {
             std::string s;
             for (int i = 0; i < 256; ++i) s += "\\x01";
             return s;
           }() +
           "\"... (300 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
  EXPECT_EQ(GoQuote("abcdef", 3), "\"abc\"... (6 bytes)");

  // However long the text, the quote stays within a few times the bound.
  const std::string huge(4 << 20, '\x01');
  EXPECT_LE(GoQuote(huge).size(), 4 * kQuotedPrefixBytes + 32);
}

}  // namespace
}  // namespace base
