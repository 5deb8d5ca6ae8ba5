/*
 * Checks the build information from both ends: the text compiled into this test binary, and texts
 * passed directly to InfoModeOutput. The good inputs compare the complete output including its
 * newline. The bad inputs compare only the start of the message and run in both output modes.
 */
#include "sdk/build/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace sdk::buildinfo {
namespace {

TEST(BuildInfoTest, ThisBuildCarriesItsInfo) {
  base::Result<Info> info = GetBuildInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // Holds only if the build defines STRIDEWELL_BUILD_INFO_JSON with these values, so a change of
  // version there has to be repeated here.
  EXPECT_EQ(*info, (Info{1793307042463, "norvale-stridewell-app", "2.25.0"}));
}

TEST(InfoModeOutputTest, PrintsVersionOrCompactJson) {
  // The keys stand in the reverse of the output order and with extra blanks, so echoing the input
  // unchanged would fail the first row.
  const std::string json =
      R"({ "version": "2.25.0", "pluginID": "norvale-stridewell-app", "time": 1793307042463 })";
  struct Case {
    const char* name;
    std::string json;
    bool version_only;
    std::string want;
  };
  // In the last row the parser decodes the escape to "<" and the writer escapes it again, so the
  // text survives a full decode and encode.
  const Case cases[] = {
      {"json in fixed key order", json, false,
       "{\"time\":1793307042463,\"pluginID\":\"norvale-stridewell-app\",\"version\":\"2.25.0\"}\n"},
      {"version alone", json, true, "2.25.0\n"},
      {"empty members omitted", R"({"time":0,"pluginID":"","version":"1.0"})", false,
       "{\"version\":\"1.0\"}\n"},
      {"unknown keys ignored", R"({"version":"1.0","commit":{"sha":"abc"}})", false,
       "{\"version\":\"1.0\"}\n"},
      {"nothing set", "{}", false, "{}\n"},
      {"version missing, version only", "{}", true, "\n"},
      {"escaped texts", R"({"pluginID":"a\u003cb"})", false, "{\"pluginID\":\"a\\u003cb\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> out = InfoModeOutput(c.json, c.version_only);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(InfoModeOutputTest, BadBuildInfoIsReported) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // "[1]" is valid JSON and fails only when the root is read as an object; "nope" already fails in
  // the parser.
  const Case cases[] = {
      {"empty", "", "get build info: build info was not set when this was compiled"},
      {"not json", "nope", "get build info: build info"},
      {"not an object", "[1]", "get build info: build info"},
      {"time as text", R"({"time":"now"})", "get build info: build info time"},
      {"version as number", R"({"version":2})", "get build info: build info version"},
      {"trailing content", R"({"version":"1"} x)", "get build info: build info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing comes before the choice of mode, so both modes must report the same failure.
    for (bool version_only : {false, true}) {
      base::Result<std::string> out = InfoModeOutput(c.json, version_only);
      ASSERT_FALSE(out.ok());
      // A prefix is enough, because the rest of the message comes from the JSON error code.
      EXPECT_TRUE(out.error().Message().starts_with(c.want)) << out.error().Message();
    }
  }
}

}  // namespace
}  // namespace sdk::buildinfo
