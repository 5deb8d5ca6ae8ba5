/*
 * Runs the standalone helpers against real temporary directories and real child processes, with
 * only the environment replaced by a map. The table tests write a case's files into a fresh
 * TempDir, call one function, then compare either its value or its error text, so no case sees
 * another's files. The process tests depend on programs of the host system, such as sleep and
 * echo, and on real signals and exit states.
 */
#include "sdk/internal/standalone/standalone.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sdk/internal/standalone/command.h"
#include "sdk/internal/standalone/timestamped_line.h"

// POSIX leaves this declaration to the program; the spawned child below inherits the environment
// through it.
extern char** environ;

namespace sdk::standalone {
namespace {

namespace fs = std::filesystem;

// Lower case with hyphens, so the address variable test sees both the upper-casing and the "-" to
// "_" replacement.
constexpr const char* kID = "norvale-stridewell-app";

// The closure owns a copy of the map, so a temporary passed by the caller may be gone by the time
// of the lookup. An absent name gives nullopt but a name mapped to "" gives an empty string; the
// "empty variable" case needs that difference.
Getenv EnvOf(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Owns a new directory and deletes it with everything in it at the end of the scope, also when a
// failed ASSERT returns early from the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char t[] = "/tmp/standalone-test-XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Parent directories come first because ofstream does not create them. The temporary stream
  // closes at the end of its statement, so the text is in the file before the tested function
  // reads it.
  void Write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }

 private:
  fs::path path_;
};

TEST(StandaloneAddressTest, VariableOrAFreeLocalPort) {
  EXPECT_EQ(AddressVariable(kID), "QZ_PLUGIN_GRPC_ADDRESS_NORVALE_STRIDEWELL_APP");
  base::Result<std::string> set =
      StandaloneAddress(kID, EnvOf({{"QZ_PLUGIN_GRPC_ADDRESS_NORVALE_STRIDEWELL_APP", "h:1"}}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, "h:1");
  base::Result<std::string> free = StandaloneAddress(kID, EnvOf({}));
  ASSERT_TRUE(free.ok()) << free.error().Message();
  ASSERT_TRUE(free->starts_with(":"));
  // Skips the colon, since stoi(":43121") would throw while "43121" parses.
  int port = std::stoi(free->substr(1));
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

TEST(FindPluginDirTest, WalksFromTheExecutableDirectory) {
  const std::string match = std::string(R"({"id":")") + kID + R"(","executable":"x"})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::string exe_dir;                       // relative
    std::string want;                          // relative; empty: not found
  };
  // In the lexical case "a/c" wins over the shallower "b" because the walk goes down into "a"
  // before it reaches "b". In the "dist" case the root matches too, so the result shows which of
  // the two is searched first.
  const Case cases[] = {
      {"beside the executable", {{"bin/plugin.json", match}}, "bin", "bin"},
      {"pkg means its parent", {{"plugin.json", match}, {"pkg/keep", ""}}, "pkg", "."},
      {"dist is preferred", {{"plugin.json", match}, {"dist/plugin.json", match}}, ".", "dist"},
      {"nested, first in lexical order",
       {{"b/plugin.json", match}, {"a/c/plugin.json", match}},
       ".",
       "a/c"},
      {"other plugin IDs are skipped",
       {{"a/plugin.json", R"({"id":"other-app"})"}, {"b/plugin.json", match}},
       ".",
       "b"},
      {"unparsable plugin.json is skipped",
       {{"a/plugin.json", "{"}, {"b/plugin.json", match}},
       ".",
       "b"},
      {"nested id does not count",
       {{"a/plugin.json", R"({"info":{"id":"norvale-stridewell-app"}})"}},
       ".",
       ""},
      {"nothing there", {{"a/readme", "x"}}, ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.Write(rel, text);
    fs::create_directories(dir.path() / c.exe_dir);
    base::Result<std::string> found = FindPluginDir((dir.path() / c.exe_dir).string(), kID);
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().Message(),
                "plugin directory not found for plugin ID: norvale-stridewell-app");
    } else {
      ASSERT_TRUE(found.ok()) << found.error().Message();
      // Compares resolved paths: a wanted "." gives "<tmp>/.", which names the same directory as
      // "<tmp>" but differs as text.
      EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(dir.path() / c.want));
    }
  }
}

TEST(FindPluginDirTest, DirectoryNamedPluginJsonIsNotAFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "plugin.json");
  EXPECT_FALSE(FindPluginDir(dir.path().string(), kID).ok());
}

TEST(ClientModeSettingsTest, AddressAndServerProcess) {
  // Yields a process ID that was valid but no longer runs. Without the waitpid the child would
  // stay a zombie, and its ID would still count as existing.
  pid_t gone = fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, which could
  // print test output twice.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string self = std::to_string(getpid());
  const std::string var = AddressVariable(kID);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;
    // nullopt together with an empty `error` expects success without settings, which is a
    // different outcome from a failure.
    std::optional<ClientSettings> want;  // with ok
    std::string error;                   // non-empty: a failure starting with this
  };
  // A missing address file means no address, but one holding only blanks is an error. For the
  // process ID a blank file counts as none and gives 0, while "12x" fails although it starts with
  // digits.
  const Case cases[] = {
      {"no address at all", {}, {}, std::nullopt, ""},
      {"address from the variable",
       {{var, "127.0.0.1:7000"}},
       {{"pid.txt", self}},
       ClientSettings{"127.0.0.1:7000", getpid()},
       ""},
      {"address file trimmed, no pid file",
       {},
       {{"standalone.txt", "  :7001\n"}},
       ClientSettings{":7001", 0},
       ""},
      {"empty pid file",
       {},
       {{"standalone.txt", ":7001"}, {"pid.txt", "\n"}},
       ClientSettings{":7001", 0},
       ""},
      {"empty address file", {}, {{"standalone.txt", " \n"}}, std::nullopt, "address is empty"},
      {"empty variable", {{var, ""}}, {}, std::nullopt, "address is empty"},
      {"bad pid",
       {},
       {{"standalone.txt", ":1"}, {"pid.txt", "12x"}},
       std::nullopt,
       "could not parse pid: "},
      {"negative pid",
       {},
       {{"standalone.txt", ":1"}, {"pid.txt", "-4"}},
       std::nullopt,
       "could not parse pid: "},
      {"server gone",
       {},
       {{"standalone.txt", ":1"}, {"pid.txt", std::to_string(gone)}},
       std::nullopt,
       "standalone server is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.Write(rel, text);
    base::Result<std::optional<ClientSettings>> s =
        ClientModeSettings(kID, dir.path().string(), EnvOf(c.env));
    // Only the start is compared, as messages such as "could not parse pid: " go on with a detail.
    // A failed result holds no settings, hence the `continue`.
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Message().starts_with(c.error)) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Must stop the test on a mismatch, because the checks below dereference the inner optional.
    ASSERT_EQ(s->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*s)->address, c.want->address);
      EXPECT_EQ((*s)->pid, c.want->pid);
    }
  }
}

TEST(ClientModeSettingsTest, UnreadableAddressFileIsReported) {
  TempDir dir;
  // The name exists but reading it fails, even for root, whom a file mode would not stop. This
  // separates a read error from a missing file, which is no error.
  fs::create_directories(dir.path() / "standalone.txt");  // a directory cannot be read
  base::Result<std::optional<ClientSettings>> s =
      ClientModeSettings(kID, dir.path().string(), EnvOf({}));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("read standalone file: ")) << s.error().Message();
}

TEST(ExecutableFromPluginJsonTest, ReadsAndValidatesTheName) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;   // when ok
    std::string error;  // non-empty: failure containing this
  };
  // One leading "../" is removed before validation: "../gpx_a" becomes "gpx_a" and passes, while
  // "../../bin/sh" becomes "../bin/sh" and is refused for its slashes.
  const Case cases[] = {
      {"root",
       {{"plugin.json", R"({"executable":"stridewell-backend"})"}},
       "stridewell-backend",
       ""},
      {"datasource reference",
       {{"plugin.json", R"({"id":"x"})"},
        {"datasource/plugin.json", R"({"executable":"../gpx_a"})"}},
       "gpx_a",
       ""},
      {"datasource outside root",
       {{"datasource/plugin.json", R"({"executable":"gpx_a"})"}},
       "",
       "datasource should reference executable in root folder"},
      {"missing",
       {{"plugin.json", R"({"id":"x"})"}},
       "",
       "missing executable in plugin.json (standalone)"},
      {"no plugin.json", {}, "", "missing executable in plugin.json (standalone)"},
      {"path", {{"plugin.json", R"({"executable":"/bin/sh"})"}}, "", "invalid executable name"},
      {"escaping reference",
       {{"datasource/plugin.json", R"({"executable":"../../bin/sh"})"}},
       "",
       "invalid executable name"},
      {"option", {{"plugin.json", R"({"executable":"-v"})"}}, "", "invalid executable name"},
      {"shell text",
       {{"plugin.json", R"({"executable":"a;reboot"})"}},
       "",
       "invalid executable name"},
      {"space", {{"plugin.json", R"({"executable":"a b"})"}}, "", "invalid executable name"},
      {"dot dot", {{"plugin.json", R"({"executable":".."})"}}, "", "invalid executable name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.Write(rel, text);
    base::Result<std::string> exe = ExecutableFromPluginJson(dir.path().string());
    if (c.error.empty()) {
      ASSERT_TRUE(exe.ok()) << exe.error().Message();
      EXPECT_EQ(*exe, c.want);
    } else {
      ASSERT_FALSE(exe.ok());
      EXPECT_NE(exe.error().Message().find(c.error), std::string::npos) << exe.error().Message();
    }
  }
}

// A process running a copy of a program under a name nothing else on the machine has.
TEST(StopOtherPluginProcessesTest, KillsMatchingProcessesButNotItself) {
  TempDir dir;
  // The process ID in the name keeps two simultaneous runs of this test from killing each other's
  // child.
  const std::string name = "stridewell-stop-test-" + std::to_string(getpid());
  fs::copy_file("/bin/sleep", dir.path() / name);
  fs::permissions(dir.path() / name, fs::perms::owner_all);
  dir.Write("plugin.json", R"({"executable":")" + name + R"("})");
  const std::string exe = (dir.path() / name).string();
  // The full path as argv[0] puts the unique name on the command line, where the search looks. The
  // 30 seconds bound the wait below if the kill does not happen.
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);

  StopOtherPluginProcesses(dir.path().string());
  int status = 0;
  // Blocks until the child ends and reaps it. A sleep that ran its full time would exit normally
  // and fail the WIFSIGNALED check.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(RunCommandTest, ArgumentsAreNotInterpreted) {
  // A shell would expand the variable, end the command at ";" and run `id`; getting the text back
  // unchanged shows that none is involved.
  base::Result<CommandResult> echo = RunCommand({"echo", "$HOME;", "`id`"});
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->output, "$HOME; `id`\n");
  EXPECT_EQ(echo->exit_code, 0);
  // A non-zero exit is still a successful run with a code; the error result is for a program that
  // cannot start or that exceeds its time limit.
  base::Result<CommandResult> fails = RunCommand({"false"});
  ASSERT_TRUE(fails.ok());
  EXPECT_EQ(fails->exit_code, 1);
  EXPECT_FALSE(RunCommand({"no-such-command-for-stridewell"}).ok());
  base::Result<CommandResult> slow = RunCommand({"sleep", "5"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(base::Is(slow.error(), base::Code::kDeadlineExceeded));
}

TEST(LinesTest, TimestampsInLocalTime) {
  // The expected hours hold only in UTC, so the zone is fixed first. tzset is needed because
  // localtime_r may not reread TZ by itself.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1933135628);  // 2031-04-05 06:07:08 UTC
  EXPECT_EQ(LocatorHandshakeLine("127.0.0.1:7000"), "1|2|tcp|127.0.0.1:7000|grpc\n");
  EXPECT_EQ(LocatorProgressLine(t, ":7000"), "[2031-04-05 06:07:08] using address: :7000\n");
  EXPECT_EQ(TimestampedLine(t, "Error: x"), "2031/04/05 06:07:08 Error: x\n");
  // A message that already ends in a newline must not gain a second one.
  EXPECT_EQ(TimestampedLine(t, "done\n"), "2031/04/05 06:07:08 done\n");
}

}  // namespace
}  // namespace sdk::standalone
