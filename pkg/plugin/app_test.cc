/*
 * Drives the app instance through its public calls: built from settings, asked for health and
 * resources, disposed, and replaced by an instance manager. Two helpers carry most tests, one
 * building an instance from secure settings and the other collecting the responses of a resource
 * call. Log lines are checked through a capture, which has to exist before the code that logs.
 */
#include "pkg/plugin/app.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/plugin/resources.h"
#include "sdk/backend/log/test_log_capture.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;

// A fragment of a JSON log line, quotes included, so it matches the message member and not the
// same words elsewhere.
constexpr std::string_view kNotProvisioned =
    "\"@message\":\"On-behalf-of auth not provisioned, App Platform proxy routes disabled\"";

// With no argument the secure settings are empty, so the instance has no access token. The cast
// gives null for an instance of another type, which the first two tests check for.
std::shared_ptr<App> MakeApp(std::map<std::string, std::string> secure = {}) {
  sdk::backend::AppInstanceSettings settings;
  settings.decrypted_secure_json_data = std::move(secure);
  base::Result<sdk::instancemgmt::Instance> instance =
      NewApp(base::Context::Background(), settings);
  EXPECT_TRUE(instance.ok());
  return std::dynamic_pointer_cast<App>(*instance);
}

// `path` and `url` are passed apart because the query stands only in `url`. Each response sent is
// kept in order, so a test can see that a call answered exactly once.
std::vector<CallResourceResponse> Call(App& app, std::string path, std::string url,
                                       std::string method = "GET") {
  CallResourceRequest req;
  req.plugin_context.plugin_id = "norvale-stridewell-app";
  req.path = std::move(path);
  req.url = std::move(url);
  req.method = std::move(method);
  std::vector<CallResourceResponse> sent;
  auto sender = sdk::backend::CallResourceResponseSenderFunc([&](const CallResourceResponse& r) {
    sent.push_back(r);
    return base::Error();
  });
  EXPECT_TRUE(app.CallResource(base::Context::Background(), req, sender).ok());
  return sent;
}

TEST(AppTest, WithoutAccessTokenTheInstanceStillServes) {
  // Created before the instance, since the line counted below is logged while the instance is
  // built.
  sdk::log::TestLogCapture log;
  std::shared_ptr<App> app = MakeApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(
      log.Count({"\"@level\":\"info\"", kNotProvisioned, "\"plugin\":\"norvale-stridewell-app\""}),
      1);
  EXPECT_EQ(app->oboExchanger, nullptr);
  EXPECT_EQ(app->Capabilities(),
            sdk::backend::Handler::kCheckHealth | sdk::backend::Handler::kCallResource);

  base::Result<sdk::backend::CheckHealthResult> health =
      app->CheckHealth(base::Context::Background(), {});
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, sdk::backend::HealthStatus::kOk);
  EXPECT_EQ(health->message, "Plugin is running");
  EXPECT_EQ(health->json_details, "");

  std::vector<CallResourceResponse> sent = Call(*app, "/health", "/health");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_EQ(sent[0].body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(log.Count({kNotProvisioned}), 1);  // once per instance, not per call
}

TEST(AppTest, WithAccessTokenTheExchangerIsBuiltAndTheCredentialNeverLogged) {
  sdk::log::TestLogCapture log;
  std::shared_ptr<App> app = MakeApp({{"accessToken", "glsa_secret_credential"}});
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app->oboExchanger, nullptr);
  Call(*app, "/health", "/health");
  // Disposing inside the capture puts the lines of teardown among those searched, next to those of
  // building and serving.
  app->Dispose();
  EXPECT_EQ(log.Count({kNotProvisioned}), 0);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("glsa_secret_credential"), std::string::npos) << line;
  }
}

// Each row fixes status, headers and body together, so an extra header fails as much as a wrong
// status. "/health" matches exactly: "/health/" is a 404, while "//health" is redirected to the
// cleaned path with its query kept.
TEST(AppTest, RouteTable) {
  std::shared_ptr<App> app = MakeApp();
  const sdk::backend::Headers kJSON = {{"Content-Type", {"application/json"}}};
  const sdk::backend::Headers kNotFound = {{"Content-Type", {"text/plain; charset=utf-8"}},
                                           {"X-Content-Type-Options", {"nosniff"}}};
  struct Case {
    const char* name;
    std::string path, url, method;
    int status;
    sdk::backend::Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"health", "/health", "/health", "GET", 200, kJSON, "{\"status\":\"ok\"}\n"},
      {"health for any method", "/health", "/health", "POST", 200, kJSON, "{\"status\":\"ok\"}\n"},
      {"path without leading slash", "health", "health?x=1", "GET", 200, kJSON,
       "{\"status\":\"ok\"}\n"},
      {"trailing slash", "/health/", "/health/", "GET", 404, kNotFound, "404 page not found\n"},
      {"unlisted path", "/nope", "/nope", "GET", 404, kNotFound, "404 page not found\n"},
      {"doubled slash",
       "//health",
       "//health?x=1",
       "HEAD",
       301,
       {{"Content-Type", {"text/html; charset=utf-8"}}, {"Location", {"/health?x=1"}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallResourceResponse> sent = Call(*app, c.path, c.url, c.method);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, c.status);
    EXPECT_EQ(sent[0].headers, c.headers);
    EXPECT_EQ(sent[0].body, c.body);
  }
  EXPECT_TRUE(newRouter(*app).ok());  // every row of the table registers
}

// A route that waits on another service must not match here, or it would hold a gRPC thread while
// it waits.
TEST(AppTest, OnlyAnswersFromMemoryRunOnGrpcThreads) {
  const sdk::backend::InlineCalls calls = inlineCalls();
  EXPECT_TRUE(calls.check_health);
  EXPECT_TRUE(calls.MatchesResourcePath("health"));
  // The settings route reads the resource API: it must wait on the worker pool.
  EXPECT_FALSE(calls.MatchesResourcePath("stridewell-settings"));
}

TEST(AppTest, ReplacedInstanceIsDisposedAfterTheDelay) {
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto provider = sdk::instancemgmt::NewAppInstanceProvider(NewApp);
  auto manager = sdk::instancemgmt::NewInstanceManager(provider, 5s, bg);
  sdk::backend::PluginContext pc;
  pc.org_id = 1;
  pc.plugin_id = "norvale-stridewell-app";
  auto settings = std::make_shared<sdk::backend::AppInstanceSettings>();
  pc.app_instance_settings = settings;
  sdk::instancemgmt::Instance first = *manager->Get(base::Context::Background(), pc);

  auto later = std::make_shared<sdk::backend::AppInstanceSettings>();
  // Only the update time differs, by one second, and that is enough for the manager to build a new
  // instance.
  later->updated = settings->updated + 1s;
  pc.app_instance_settings = later;
  sdk::log::TestLogCapture log;
  sdk::instancemgmt::Instance second = *manager->Get(base::Context::Background(), pc);
  // The test holds `first` to the end, so the disposal checked below does not hang on its last
  // reference being dropped.
  EXPECT_NE(first, second);
  const auto disposing = {std::string_view("\"@level\":\"info\""),
                          std::string_view("\"@message\":\"Disposing plugin instance\""),
                          std::string_view("\"plugin\":\"norvale-stridewell-app\"")};
  // Four seconds fall short of the delay of five, so nothing is disposed yet; one more reaches it
  // exactly. `WaitIdle` lets due tasks finish before the lines are counted.
  bg.AdvanceTime(4s);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(log.Count(disposing), 0);
  bg.AdvanceTime(1s);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(log.Count(disposing), 1);
}

}  // namespace
}  // namespace plugin
