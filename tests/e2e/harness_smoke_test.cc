// The harness reaches the real executable: the host's calls get the plugin's answers, and
// everything the fixture started is gone once it has torn down.
#include <errno.h>
#include <gtest/gtest-spi.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class HarnessSmokeTest : public PluginTest {};

TEST_F(HarnessSmokeTest, HostCallsReachThePlugin) {
  auto health = host().CheckHealth();
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(health->message(), "Plugin is running");

  devhost::ResourceAnswer a = Call("GET", "/health");
  EXPECT_TRUE(a.rpc.ok()) << a.rpc.error_message();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
}

// The local addresses of the sockets listening on `port`, as /proc/net/tcp{,6} list them
// (hex address, "0100007F" being 127.0.0.1).
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        out.push_back(local.substr(0, colon));
      }
    }
  }
  return out;
}

TEST_F(HarnessSmokeTest, EveryUpstreamListensOnLoopbackOnly) {
  for (int port : {up().resource_api().port(), up().auth().port(), up().content().port()}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  }
}

// Drives the fixture's set-up and tear-down by hand to look at what remains afterwards.
class Probe : public PluginTest {
 public:
  explicit Probe(std::string executable = {}) : executable_(std::move(executable)) {}
  void TestBody() override {}
  void Start() { SetUp(); }
  void Finish() { TearDown(); }
  using PluginTest::plugin;
  using PluginTest::up;

 protected:
  void Configure(devhost::UpstreamsOptions&, devhost::LaunchOptions& launch) override {
    if (!executable_.empty()) launch.executable = executable_;
  }

 private:
  std::string executable_;
};

// The upstreams' addresses, for checking afterwards that nothing answers there any more.
struct Listeners {
  explicit Listeners(devhost::Upstreams& up)
      : urls{up.app_url(), up.auth().base_url()}, content_port(up.content().port()) {}
  void ExpectAllClosed() const {
    for (const std::string& url : urls) {
      SCOPED_TRACE(url);
      httplib::Client client(url);
      client.set_connection_timeout(std::chrono::seconds(2));
      EXPECT_FALSE(client.Get("/"));
    }
    httplib::SSLClient content("localhost", content_port);
    content.enable_server_certificate_verification(false);
    content.set_connection_timeout(std::chrono::seconds(2));
    EXPECT_FALSE(content.Get("/"));
  }
  std::vector<std::string> urls;
  int content_port;
};

TEST(HarnessLifecycleTest, TearDownStopsThePluginAndEveryServer) {
  Probe probe;
  probe.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const pid_t pid = probe.plugin().pid();
  Listeners listeners(probe.up());
  probe.Finish();

  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the plugin process is gone and reaped";
  listeners.ExpectAllClosed();
}

TEST(HarnessLifecycleTest, AFailedSetUpStillStopsWhatItStarted) {
  Probe probe("/bin/false");  // exits before any handshake
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    probe.Start();
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  Listeners listeners(probe.up());
  probe.Finish();
  listeners.ExpectAllClosed();
}

}  // namespace
}  // namespace e2e
