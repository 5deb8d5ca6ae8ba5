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

}  // namespace
}  // namespace base
