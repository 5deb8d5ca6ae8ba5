/*
 * Table-driven checks of the trimming and length-bounding helpers, each comparing whole results.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(TrimTest, EndsOnly) {
  struct Case {
    std::string in;
    const char* space;   // TrimSpace
    const char* blanks;  // Trim with " \t"
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {"  a b  ", "a b", "a b"},
      {"\tBearer x\r\n", "Bearer x", "Bearer x\r\n"},
      {"\na\n", "a", "\na\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.space);
    EXPECT_EQ(Trim(c.in, " \t"), c.blanks);
  }
}

TEST(BoundedTextTest, KeepsShortTextsAndCutsLongOnesWhole) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // With bound 3, byte 3 of "ab\xC3\xA9z" is the continuation byte A9, so the cut backs off to 2;
  // with bound 4 it lands on "z" and stays. In the last row both bytes 2 and 1 are continuations,
  // so nothing is kept.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xC3\xA9z", 3, "ab... (5 bytes)"},  // the two-byte letter is not cut in half
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9... (5 bytes)"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, "... (6 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BoundedText(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace base
