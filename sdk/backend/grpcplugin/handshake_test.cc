/*
 * Checks the cookie comparison, the version choice and the text of the handshake line through
 * direct calls, with no environment or socket involved. The version test walks a table and
 * compares both the result and the warnings of each row. Expected lines and warnings are spelled
 * out in full, while a failed negotiation is matched by a fragment of its message.
 */
#include "sdk/backend/grpcplugin/handshake.h"

#include <gtest/gtest.h>

namespace sdk::grpcplugin {
namespace {

TEST(CookieTest, OnlyTheExactValuePasses) {
  const HandshakeConfig config{"norvale_plugin_type", "datasource", {2}};
  EXPECT_TRUE(CookieMatches(config, "datasource"));
  EXPECT_FALSE(CookieMatches(config, std::nullopt));
  // Set but empty is refused just like unset, and the trailing space below shows that nothing is
  // trimmed.
  EXPECT_FALSE(CookieMatches(config, ""));
  EXPECT_FALSE(CookieMatches(config, "app"));
  EXPECT_FALSE(CookieMatches(config, "datasource "));
}

TEST(NegotiateProtocolVersionTest, PicksTheHighestSharedVersion) {
  struct Case {
    const char* name;
    std::vector<int> offered;
    std::optional<std::string> host;
    std::optional<int> want;  // nullopt: no common version
    std::vector<std::string> warnings;
  };
  // Entries are split at commas alone: "x,2, 3," gives "x", "2", " 3" and "", so the space spoils
  // the third and the last comma adds an empty one, yet 2 is still chosen.
  const Case cases[] = {
      {"unset", {2}, std::nullopt, 2, {}},
      {"empty", {2}, "", 2, {}},
      {"exact", {2}, "2", 2, {}},
      {"any order", {2}, "3,2,1", 2, {}},
      {"highest of several", {1, 2, 3}, "1,3", 3, {}},
      {"none shared", {2}, "1,3", std::nullopt, {}},
      {"bad entries skipped",
       {2},
       "x,2, 3,",
       2,
       {"server sent invalid plugin version \"x\"", "server sent invalid plugin version \" 3\"",
        "server sent invalid plugin version \"\""}},
      {"only bad entries",
       {2},
       "two",
       std::nullopt,
       {"server sent invalid plugin version \"two\""}},
      {"signed", {2}, "+2", 2, {}},
      {"too large",
       {2},
       "99999999999999999999",
       std::nullopt,
       {"server sent invalid plugin version \"99999999999999999999\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiatedVersion n = NegotiateProtocolVersion(c.offered, c.host);
    EXPECT_EQ(n.warnings, c.warnings);
    if (c.want) {
      ASSERT_TRUE(n.version.ok()) << n.version.error().Message();
      EXPECT_EQ(*n.version, *c.want);
    } else {
      ASSERT_FALSE(n.version.ok());
      EXPECT_NE(n.version.error().Message().find("incompatible plugin protocol versions"),
                std::string::npos);
    }
  }
}

TEST(FormatHandshakeLineTest, WritesTheFieldsTheHostReads) {
  EXPECT_EQ(FormatHandshakeLine(2, "unix", "/tmp/plugin1", "", false),
            "1|2|unix|/tmp/plugin1|grpc|\n");
  // The empty certificate keeps its place between two bars, so "true" stays the seventh field.
  EXPECT_EQ(FormatHandshakeLine(2, "unix", "/tmp/p", "", true), "1|2|unix|/tmp/p|grpc||true\n");
  // Five bytes need padding in base64 ("AQIDBAU="); the line carries none.
  EXPECT_EQ(FormatHandshakeLine(2, "unix", "/tmp/p", std::string("\x01\x02\x03\x04\x05"), false),
            "1|2|unix|/tmp/p|grpc|AQIDBAU\n");
  // Bits 11111011 11111111 split into 62, 63 and 60, which are '+', '/' and '8' in the standard
  // alphabet.
  EXPECT_EQ(FormatHandshakeLine(2, "unix", "/tmp/p", std::string("\xfb\xff"), true),
            "1|2|unix|/tmp/p|grpc|+/8|true\n");
}

}  // namespace
}  // namespace sdk::grpcplugin
