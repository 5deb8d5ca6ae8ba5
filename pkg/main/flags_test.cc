/*
 * Runs two tables of command lines through ParseFlags and compares the results. The first holds
 * lines that let the process go on and checks the three flags; the second holds lines that end it
 * and checks the exit code and the whole message. Each row runs under its name as a trace, so a
 * failure tells which row broke.
 */
#include "pkg/main/flags.h"

#include <gtest/gtest.h>

namespace pkgmain {
namespace {

// Compared character for character, so the flag order and the four spaces and tab before each
// description matter. The program name in the first line is the one the refusal test passes to
// ParseFlags; the two have to change together.
constexpr const char* kUsage =
    "Usage of ./stridewell-backend:\n"
    "  -buildinfo\n"
    "    \tprint build info and exit\n"
    "  -standalone\n"
    "    \tshould this run standalone\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(ParseFlagsTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Rows written as {true, true, true} fill the members in declaration order: buildinfo,
    // version, standalone. An empty {} expects all three to be false, as in "later wins", where
    // the last of f, t and 0 decides.
    Flags want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"single dash", {"-version"}, {.version = true}},
      {"double dash", {"--buildinfo"}, {.buildinfo = true}},
      {"all three", {"-buildinfo", "--version", "-standalone"}, {true, true, true}},
      {"explicit true forms",
       {"-version=1", "-buildinfo=T", "-standalone=True"},
       {true, true, true}},
      {"explicit false forms", {"-version=true", "-version=FALSE"}, {}},
      {"later wins", {"-standalone=f", "-standalone=t", "-standalone=0"}, {}},
      {"double-dash ends the flags", {"--", "-version"}, {}},
      {"first non-flag ends the flags", {"serve", "-version"}, {}},
      {"lone dash is not a flag", {"-", "-version"}, {}},
      {"bool takes no separate value", {"-version", "false", "-buildinfo"}, {.version = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagParse p = ParseFlags(c.args, "prog");
    // Streaming the message makes an unexpected refusal show its reason.
    EXPECT_EQ(p.exit_code, -1) << p.message;
    EXPECT_EQ(p.flags.buildinfo, c.want.buildinfo);
    EXPECT_EQ(p.flags.version, c.want.version);
    EXPECT_EQ(p.flags.standalone, c.want.standalone);
  }
}

TEST(ParseFlagsTest, RefusalsAndHelpPrintTheUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // A refusal is one line about the first bad argument, then the usage. In {"-version", "-x"} the
  // good flag is taken first, yet the result is still status 2.
  const Case cases[] = {
      {"help", {"-h"}, 0, kUsage},
      {"long help", {"--help"}, 0, kUsage},
      {"help with a value", {"-help=false"}, 0, kUsage},
      {"unknown",
       {"-verbose"},
       2,
       std::string("flag provided but not defined: -verbose\n") + kUsage},
      {"unknown after dashes",
       {"--nope=1"},
       2,
       std::string("flag provided but not defined: -nope\n") + kUsage},
      {"unknown after a good flag",
       {"-version", "-x"},
       2,
       std::string("flag provided but not defined: -x\n") + kUsage},
      {"bad bool",
       {"-version=x"},
       2,
       std::string("invalid boolean value \"x\" for -version: parse error\n") + kUsage},
      {"empty bool",
       {"--standalone="},
       2,
       std::string("invalid boolean value \"\" for -standalone: parse error\n") + kUsage},
      {"yes is not a bool",
       {"-buildinfo=yes"},
       2,
       std::string("invalid boolean value \"yes\" for -buildinfo: parse error\n") + kUsage},
      {"three dashes", {"---version"}, 2, std::string("bad flag syntax: ---version\n") + kUsage},
      {"no name", {"-=1"}, 2, std::string("bad flag syntax: -=1\n") + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagParse p = ParseFlags(c.args, "./stridewell-backend");
    EXPECT_EQ(p.exit_code, c.exit_code);
    EXPECT_EQ(p.message, c.message);
  }
}

}  // namespace
}  // namespace pkgmain
