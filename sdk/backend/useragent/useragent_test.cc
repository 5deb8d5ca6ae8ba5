/*
 * Runs one table of texts through UserAgent::Parse and checks both outcomes. A rejected text must
 * give the one fixed error message, whichever part of the grammar it broke. An accepted text must
 * split into version, os and arch, and String() must then rebuild exactly the input.
 */
#include "sdk/backend/useragent/useragent.h"

#include <gtest/gtest.h>

namespace sdk::useragent {
namespace {

TEST(UserAgentTest, ParsesTheWholeTextOrFails) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Rows that expect a failure leave these three out; the loop moves on before reading them.
    const char* version = "";
    const char* os = "";
    const char* arch = "";
  };
  const Case cases[] = {
      {"release", "Norvale/10.2.0 (linux; amd64)", true, "10.2.0", "linux", "amd64"},
      {"pre-release suffix", "Norvale/10.2.0-pre (linux; amd64)", true, "10.2.0-pre", "linux",
       "amd64"},
      {"suffix with punctuation", "Norvale/7.0.0+build.5(x);y (darwin; arm64)", true,
       "7.0.0+build.5(x);y", "darwin", "arm64"},
      {"two-part version", "Norvale/10.2 (linux; amd64)", false},
      {"four-part version is a suffix", "Norvale/1.2.3.4 (linux; amd64)", true, "1.2.3.4", "linux",
       "amd64"},
      {"letters in a version part", "Norvale/1.x.3 (linux; amd64)", false},
      {"empty version part", "Norvale/1..3 (linux; amd64)", false},
      {"wrong product", "Other/10.2.0 (linux; amd64)", false},
      {"product in lower case", "norvale/10.2.0 (linux; amd64)", false},
      {"two spaces before the parenthesis", "Norvale/10.2.0  (linux; amd64)", false},
      {"tab before the parenthesis", "Norvale/10.2.0\t(linux; amd64)", false},
      {"no space after the semicolon", "Norvale/10.2.0 (linux;amd64)", false},
      {"space inside the parentheses", "Norvale/10.2.0 ( linux; amd64)", false},
      {"underscore in the architecture", "Norvale/10.2.0 (linux; x86_64)", false},
      {"empty os", "Norvale/10.2.0 (; amd64)", false},
      {"trailing garbage", "Norvale/10.2.0 (linux; amd64) extra", false},
      {"trailing newline", "Norvale/10.2.0 (linux; amd64)\n", false},
      {"leading space", " Norvale/10.2.0 (linux; amd64)", false},
      {"missing closing parenthesis", "Norvale/10.2.0 (linux; amd64", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<UserAgent> ua = UserAgent::Parse(c.text);
    // ASSERT ends the test here on a mismatch, because the lines below read either the error or
    // the value and need to know which one is there.
    ASSERT_EQ(ua.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ua.error().Message(), "invalid user agent format");
      continue;
    }
    EXPECT_EQ(ua->NorvaleVersion(), c.version);
    EXPECT_EQ(ua->OS(), c.os);
    EXPECT_EQ(ua->Arch(), c.arch);
    EXPECT_EQ(ua->String(), c.text);
  }
}

}  // namespace
}  // namespace sdk::useragent
