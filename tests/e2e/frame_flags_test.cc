// The command line of the real executable, byte for byte.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

TEST(FrameFlagsTest, OutputsAndExitStatuses) {
  const std::string usage = "Usage of " + e2e::GetBuildPaths().backend_executable +
                            ":\n"
                            "  -buildinfo\n"
                            "    \tprint build info and exit\n"
                            "  -standalone\n"
                            "    \tshould this run standalone\n"
                            "  -version\n"
                            "    \tprint version and exit\n";
  const std::string info =
      "{\"time\":1793307042463,\"pluginID\":\"norvale-stridewell-app\",\"version\":\"2.25.0\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"version", {"-version"}, 0, "2.25.0\n", ""},
      {"buildinfo", {"--buildinfo"}, 0, info, ""},
      {"both: version wins", {"-buildinfo", "-version"}, 0, "2.25.0\n", ""},
      {"buildinfo switched off again",
       {"-buildinfo", "-buildinfo=false", "-version=1"},
       0,
       "2.25.0\n",
       ""},
      {"help", {"-h"}, 0, "", usage},
      {"unknown flag", {"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {"bad boolean",
       {"-version=x"},
       2,
       "",
       "invalid boolean value \"x\" for -version: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No cookie: these modes never reach the handshake.
    base::Result<devhost::RunResult> r =
        devhost::RunProgram({.executable = e2e::GetBuildPaths().backend_executable,
                             .args = c.args,
                             .env = {{"norvale_plugin_type", std::nullopt}}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, (devhost::ExitStatus{.exited = true, .code = c.code}));
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
  }
}

}  // namespace
