// The start of the real executable as the host sees it: the cookie, the protocol versions, the
// one handshake line, the socket, the health service, interrupts, and the stop through the
// controller.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/e2e/harness.h"

namespace {

using devhost::ExitStatus;
using devhost::LaunchOptions;
using devhost::PluginProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The framework's variables as a host that never heard of this plugin would leave them.
devhost::EnvChanges WithoutHostVariables() {
  // An entry without a value removes the variable, so nothing set in the developer's own shell
  // reaches the child. Tests push a second entry for the same name after these and rely on the
  // later one taking effect.
  return {{"norvale_plugin_type", std::nullopt},
          {"PLUGIN_PROTOCOL_VERSIONS", std::nullopt},
          {"PLUGIN_UNIX_SOCKET_DIR", std::nullopt},
          {"PLUGIN_CLIENT_CERT", std::nullopt},
          {"PLUGIN_UNIX_SOCKET_GROUP", std::nullopt},
          {"PLUGIN_MULTIPLEX_GRPC", std::nullopt},
          {"QZ_PLUGIN_GRPC_ADDRESS_NORVALE_STRIDEWELL_APP", std::nullopt}};
}

std::unique_ptr<PluginProcess> MustLaunch(LaunchOptions opts) {
  opts.executable = e2e::GetBuildPaths().backend_executable;
  base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::Launch(opts);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? std::move(p).value() : nullptr;
}

TEST(FrameStartTest, WithoutTheCookieItRefusesToStart) {
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"other value", "app"}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devhost::EnvChanges env = WithoutHostVariables();
    env.push_back({"norvale_plugin_type", c.cookie});
    base::Result<devhost::RunResult> r =
        devhost::RunProgram({.executable = e2e::GetBuildPaths().backend_executable, .env = env});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, (ExitStatus{.exited = true, .code = 1}));
    EXPECT_EQ(r->stdout_text, "");  // no handshake line
    EXPECT_NE(r->stderr_text.find("is not meant to be run directly"), std::string::npos)
        << r->stderr_text;
  }
}

TEST(FrameStartTest, ProtocolVersionNegotiation) {
  struct Case {
    const char* name;
    std::optional<std::string> versions;
    std::string warning;  // expected on standard error when not empty
  };
  const Case served[] = {
      {"exactly 2", "2", ""},
      {"any order", "3,2,1", ""},
      {"unset", std::nullopt, ""},
      {"bad entry skipped", "x,2", "server sent invalid plugin version \"x\""},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PluginProcess> p = MustLaunch({.protocol_versions = c.versions});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->handshake().app_version, 2);
    if (!c.warning.empty()) {
      EXPECT_TRUE(p->WaitForStderr(c.warning, seconds(2)));
    }
  }

  devhost::EnvChanges env = WithoutHostVariables();
  env.push_back({"norvale_plugin_type", "datasource"});
  env.push_back({"PLUGIN_PROTOCOL_VERSIONS", "1,3,x"});
  base::Result<devhost::RunResult> r =
      devhost::RunProgram({.executable = e2e::GetBuildPaths().backend_executable, .env = env});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, (ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_NE(r->stderr_text.find("server sent invalid plugin version \"x\""), std::string::npos);
  EXPECT_NE(r->stderr_text.find("incompatible plugin protocol versions"), std::string::npos)
      << r->stderr_text;
}

TEST(FrameStartTest, OneHandshakeLineThenServesUntilShutdown) {
  std::unique_ptr<PluginProcess> p = MustLaunch({});
  ASSERT_NE(p, nullptr);
  // "1|2|unix|<private dir>/plugin<32 hex digits>|grpc|" and nothing else.
  const std::string line = p->handshake_line();
  // The suffix ends with an empty last field, the place where the certificate stands under mutual
  // TLS. The prefix has 9 characters and the suffix 6, so the path is the line without those 15.
  const std::string prefix = "1|2|unix|", suffix = "|grpc|";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
  const std::string socket_path =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  ASSERT_TRUE(socket_path.starts_with("/tmp/devhost-plugin-")) << socket_path;
  const std::string name = socket_path.substr(socket_path.rfind('/') + 1);
  EXPECT_EQ(name.size(), 6u + 32u) << name;
  EXPECT_TRUE(name.starts_with("plugin")) << name;
  // The search starts at index 6, just past "plugin", whose own letters are not all hex digits.
  // Upper-case digits would fail as well.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), std::string::npos) << name;
  struct stat st;
  ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  base::Result<int> health = p->HealthCheck("plugin");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, 1);  // SERVING

  auto start = std::chrono::steady_clock::now();
  base::Result<ExitStatus> stopped = p->Stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, (ExitStatus{.exited = true, .code = 0}));  // not killed
  // A stop that had to wait out a long grace period would fail here even if the exit code were 0.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  // The same call that found the socket above must now fail, which shows that the process removed
  // its socket on the way out.
  EXPECT_NE(stat(socket_path.c_str(), &st), 0) << "socket left behind";
  EXPECT_TRUE(p->StdoutLinesAfterHandshake().empty());
  // Log lines keep reaching the host's standard error after the redirection.
  EXPECT_TRUE(p->WaitForStderr("\"@message\":\"Plugin server exited\"", seconds(1)));
}

TEST(FrameStartTest, MultiplexingAddsTheSeventhField) {
  std::unique_ptr<PluginProcess> p = MustLaunch({.multiplex = true});
  ASSERT_NE(p, nullptr);
  // The sixth field, for the certificate, is empty but must still be written. Without its
  // separator "true" would land in sixth place and be read as a certificate.
  EXPECT_TRUE(p->handshake_line().ends_with("|grpc||true")) << p->handshake_line();
  EXPECT_TRUE(p->handshake().multiplex);
}

TEST(FrameStartTest, InterruptsAreIgnored) {
  std::unique_ptr<PluginProcess> p = MustLaunch({});
  ASSERT_NE(p, nullptr);
  p->SendSignal(SIGINT);
  // A second interrupt follows because a handler that swallowed just the first one would pass with
  // a single signal.
  p->SendSignal(SIGINT);
  // No value means that the process was still running after the full 300 ms. The health check that
  // follows shows that it also still serves, and the stop shows that it can still exit normally.
  EXPECT_FALSE(p->WaitForExit(milliseconds(300)).has_value());
  base::Result<int> health = p->HealthCheck("plugin");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, 1);
  base::Result<ExitStatus> stopped = p->Stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, (ExitStatus{.exited = true, .code = 0}));
}

TEST(FrameStartTest, SocketGroup) {
  const gid_t gid = getgid();
  std::unique_ptr<PluginProcess> p =
      MustLaunch({.env = {{"PLUGIN_UNIX_SOCKET_GROUP", std::to_string(gid)}}});
  ASSERT_NE(p, nullptr);
  struct stat st;
  ASSERT_EQ(stat(p->handshake().address.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An unknown group is a start failure, not a silently unreachable socket.
  devhost::EnvChanges env = WithoutHostVariables();
  env.push_back({"norvale_plugin_type", "datasource"});
  env.push_back({"PLUGIN_UNIX_SOCKET_GROUP", "no-such-group-for-stridewell"});
  base::Result<devhost::RunResult> r =
      devhost::RunProgram({.executable = e2e::GetBuildPaths().backend_executable, .env = env});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, (ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_NE(r->stderr_text.find("Failed to start plugin"), std::string::npos) << r->stderr_text;
  EXPECT_NE(r->stderr_text.find("unknown group no-such-group-for-stridewell"), std::string::npos);
}

TEST(FrameStartTest, StandaloneFlagWithoutPluginDirectoryServesTheHost) {
  // The flag alone must not switch modes. This launch waits for a handshake as usual, so getting a
  // process back already shows that the normal start took place, and the log says why.
  std::unique_ptr<PluginProcess> p = MustLaunch({.args = {"-standalone"}});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->WaitForStderr(
      "Error: plugin directory not found for plugin ID: norvale-stridewell-app", seconds(1)));
  base::Result<int> health = p->HealthCheck("plugin");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, 1);
}

}  // namespace
