// The devhost command's two halves over the real executable: the gateway answers curl through
// the plugin, and the tour runs to a clean exit.
#include <httplib.h>

#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Puts a gateway in front of the backend that the base fixture starts, sends it plain HTTP
// requests, and compares status, body and headers with what the plugin or the gateway itself
// should answer. The second test needs no fixture: it runs the tour inside the test process and
// judges it by its return value and captured output.
class GatewayTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before host() is used.
    if (HasFatalFailure()) return;
    gateway_ = std::make_unique<devhost::Gateway>(host(), devhost::GatewayOptions{});
    base::Error err = gateway_->Start();
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  void TearDown() override {
    // Reset before the base teardown because the gateway was built on host().
    gateway_.reset();
    PluginTest::TearDown();
  }
  std::unique_ptr<devhost::Gateway> gateway_;
};

TEST_F(GatewayTest, CurlReachesThePluginThroughTheGateway) {
  ASSERT_TRUE(gateway_->base_url().starts_with("http://127.0.0.1:"));
  httplib::Client client(gateway_->base_url());
  const std::string res = devhost::kResourcesPrefix;
  struct Case {
    std::string path;
    int status;
    std::string body_has;
    std::string content_type;
  };
  // The two 404 cases come from different places: under the prefix the plugin's own answer passes
  // through, outside it the gateway answers.
  const Case cases[] = {
      {"/health", 200, "\"message\":\"Plugin is running\"", "application/json"},
      {res + "/health", 200, "{\"status\":\"ok\"}\n", "application/json"},
      {res + "/health?x=1", 200, "{\"status\":\"ok\"}\n", "application/json"},
      {res + "/no-such-route", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/metrics", 200, "grpc_server_handled_total", "text/plain; version=0.0.4; charset=utf-8"},
      {"/not-a-gateway-route", 404, "not a devhost route", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type);
  }

  // The route keeps its exact form, so the plugin's clean-path redirect shows through.
  client.set_follow_location(false);
  // With following switched off the 301 itself can be checked. Its Location is the plugin's path,
  // "/health", without the gateway's prefix.
  auto redirect = client.Get(res + "//health");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/health");

  auto other_user = client.Get(res + "/health", {{devhost::kUserHeader, "viewer"}});
  ASSERT_TRUE(other_user);
  EXPECT_EQ(other_user->status, 200);
  auto unknown_user = client.Get(res + "/health", {{devhost::kUserHeader, "nobody"}});
  ASSERT_TRUE(unknown_user);
  EXPECT_EQ(unknown_user->status, 400);
  EXPECT_NE(unknown_user->body.find("unknown dev user"), std::string::npos);
}

TEST(TourTest, RunsToACleanExit) {
  std::ostringstream out;
  int status = devhost::RunTour(
      {.plugin = GetBuildPaths().backend_executable,
       .content_dir = std::filesystem::path(GetBuildPaths().source_dir) / "tools/devhost/content"},
      out);
  EXPECT_EQ(status, 0) << out.str();
  // Starting the match at " passed, " keeps a count such as "10 failed" from passing as "0
  // failed".
  EXPECT_NE(out.str().find(" passed, 0 failed\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("eyJ"), std::string::npos) << "no token is printed";
}

}  // namespace
}  // namespace e2e
