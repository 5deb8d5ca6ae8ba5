// The standalone developer modes of the real executable. They run on a copy of the executable
// under a name nothing else on the machine has, in a directory of its own, because the server
// mode kills every process whose command line matches the executable's name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using devhost::ExitStatus;
using devhost::PluginProcess;
using std::chrono::seconds;

// The server launch sets this variable to the chosen address. The client launch removes it, so the
// address in the client's handshake cannot have come from the environment.
const std::string kAddressVar = "QZ_PLUGIN_GRPC_ADDRESS_NORVALE_STRIDEWELL_APP";

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the choice back
// with getsockname. The socket is closed before returning, which frees the port for the server to
// bind. A failed bind or getsockname gives 0, which SetUp rejects.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Returns the bytes as they are, without trimming, so comparing with the result also rules out a
// trailing newline. A file that cannot be opened reads as an empty string and shows up as a
// mismatch.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                         pluginv2::CheckHealthResponse* resp) {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_orgid(1);
  req.mutable_plugincontext()->set_pluginid("norvale-stridewell-app");
  // Calling the mutable accessor is enough to make the submessage present in the request, even
  // though no field in it is set.
  req.mutable_plugincontext()->mutable_appinstancesettings();
  grpc::ClientContext ctx;
  // The deadline is what ends the call if the server never listens, because a wait-for-ready call
  // stays queued while connections are refused.
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  // The server logs its start just before it listens.
  ctx.set_wait_for_ready(true);
  return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, req, resp);
}

class FrameStandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/stridewell-standalone-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    name_ =
        "stridewell-e2e-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device()());
    fs::copy_file(e2e::GetBuildPaths().backend_executable, dir_ / name_);
    exe_ = (dir_ / name_).string();
    std::ofstream(dir_ / "plugin.json")
        << R"({"id":"norvale-stridewell-app","type":"app","executable":")" << name_ << R"("})";
    int port = FreePort();
    ASSERT_GT(port, 0);
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Server mode prints no handshake, so readiness is read from the log line on standard error
  // instead. A failed launch returns null, which callers must check. A missing log line records a
  // failure but still returns the process.
  std::unique_ptr<PluginProcess> StartServer() {
    base::Result<std::unique_ptr<PluginProcess>> p =
        PluginProcess::Launch({.executable = exe_,
                               .args = {"-standalone"},
                               .set_cookie = false,
                               .env = {{kAddressVar, address_}},
                               .wait_for_handshake = false});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE((*p)->WaitForStderr("\"@message\":\"Standalone plugin server\"", seconds(10)))
        << (*p)->StderrText();
    return std::move(p).value();
  }

  fs::path dir_;
  std::string name_;
  std::string exe_;
  std::string address_;
};

TEST_F(FrameStandaloneTest, ServerWritesItsFilesServesOnTcpAndCleansUp) {
  std::unique_ptr<PluginProcess> server = StartServer();
  ASSERT_NE(server, nullptr);
  // The list is matched as one piece of text, so the order of the capabilities counts too.
  EXPECT_TRUE(server->WaitForStderr(R"("capabilities":["diagnostics","resources","data","stream"])",
                                    seconds(1)));

  EXPECT_EQ(ReadFile(dir_ / "standalone.txt"), address_);
  EXPECT_EQ(ReadFile(dir_ / "pid.txt"), std::to_string(server->pid()));
  for (const char* f : {"standalone.txt", "pid.txt"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ / f).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What is left must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  auto channel = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  pluginv2::CheckHealthResponse resp;
  grpc::Status s = CheckHealth(channel, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.message(), "Plugin is running");
  EXPECT_TRUE(server->StdoutLines().empty()) << "no handshake line in server mode";

  server->SendSignal(SIGTERM);
  // The files are checked for absence only after the exit, since the process removes them while it
  // shuts down.
  std::optional<ExitStatus> st = server->WaitForExit(seconds(5));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (ExitStatus{.exited = true, .code = 0}));
  EXPECT_FALSE(fs::exists(dir_ / "standalone.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "pid.txt"));
  EXPECT_TRUE(server->WaitForStderr("Cleaning up standalone address and pid files", seconds(1)));
}

// A later start of the same executable finds the running server and points the host at it.
TEST_F(FrameStandaloneTest, ClientModePointsTheHostAtTheServer) {
  std::unique_ptr<PluginProcess> server = StartServer();
  ASSERT_NE(server, nullptr);

  base::Result<std::unique_ptr<PluginProcess>> client =
      PluginProcess::Launch({.executable = exe_,
                             .env = {{kAddressVar, std::nullopt}},
                             .open_broker = false,
                             .open_stdio = false});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->handshake_line(), "1|2|tcp|" + address_ + "|grpc");
  pluginv2::CheckHealthResponse resp;
  grpc::Status s = CheckHealth((*client)->channel(), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.message(), "Plugin is running");
  // The locator runs until it is stopped; a termination signal ends it.
  (*client)->SendSignal(SIGTERM);
  std::optional<ExitStatus> client_end = (*client)->WaitForExit(seconds(5));
  ASSERT_TRUE(client_end.has_value());
  // Here the signal itself ends the process, so the status holds a signal and no exit code. The
  // server below handles its signal and exits with code 0.
  EXPECT_EQ(*client_end, (ExitStatus{.signal = SIGTERM}));
  // Destroys the client's process object now and not at the end of the test, so that it is gone
  // before the server is told to stop.
  client->reset();

  server->SendSignal(SIGINT);  // an interrupt ends the standalone server
  std::optional<ExitStatus> st = server->WaitForExit(seconds(5));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (ExitStatus{.exited = true, .code = 0}));
}

}  // namespace
