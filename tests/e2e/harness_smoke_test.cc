// The harness reaches the real executable: the host's calls get the plugin's answers, and
// everything the fixture started is gone once it has torn down.
#include <errno.h>
#include <signal.h>

#include <httplib.h>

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

// Drives the fixture's set-up and tear-down by hand to look at what remains afterwards.
class Probe : public PluginTest {
 public:
  void TestBody() override {}
  void Start() { SetUp(); }
  void Finish() { TearDown(); }
  using PluginTest::plugin;
  using PluginTest::up;
};

TEST(HarnessLifecycleTest, TearDownStopsThePluginAndEveryServer) {
  Probe probe;
  probe.Start();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = probe.plugin().pid();
  const std::vector<std::string> urls = {probe.up().app_url(), probe.up().auth().base_url()};
  const int content_port = probe.up().content().port();
  probe.Finish();

  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the plugin process is gone and reaped";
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

}  // namespace
}  // namespace e2e
