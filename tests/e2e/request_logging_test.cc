// Request logging and counting end to end: the "Plugin Request Started" / "Plugin Request
// Completed" lines of each call with their status, source, duration and endpoint, the fields the
// host passes in the "loggerParamsCtxMetadata" metadata on every line of their call, and the
// request counter that CollectMetrics reports.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kStarted[] = "Plugin Request Started";
constexpr char kCompleted[] = "Plugin Request Completed";
constexpr char kLoggerParamsKey[] = "loggerparamsctxmetadata";

class RequestLoggingTest : public PluginTest {
 protected:
  // Waits until `count` "Plugin Request Completed" lines have been read in total.
  bool WaitForCompleted(size_t count) {
    size_t seen = 0;
    return plugin()
        .WaitForStderrLine(
            [&](std::string_view line) {
              auto j = base::ParseJson(line);
              if (j.ok() && j->StringAt("@message") == kCompleted) ++seen;
              return seen >= count;
            },
            std::chrono::seconds(10))
        .has_value();
  }

  // The log lines of each call, from its "Plugin Request Started" through its "Plugin Request
  // Completed" (the calls are made one after the other).
  std::vector<std::vector<base::Json>> LinesPerCall() const {
    std::vector<std::vector<base::Json>> calls;
    bool open = false;
    for (base::Json& j : LogEntries()) {
      const std::string message = j.StringAt("@message");
      if (message == kStarted) {
        calls.emplace_back();
        open = true;
      }
      if (open) calls.back().push_back(std::move(j));
      if (message == kCompleted) open = false;
    }
    return calls;
  }
};

// The value of the series of norvale_plugin_request_total with these labels, or nullopt.
std::optional<double> RequestTotal(const std::string& metrics, std::string_view endpoint,
                                   std::string_view status, std::string_view source) {
  std::istringstream in(metrics);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("norvale_plugin_request_total{", 0) != 0) continue;
    const size_t close = line.find('}');
    if (close == std::string::npos) continue;
    const std::string labels = line.substr(0, close);
    auto has = [&](std::string_view name, std::string_view value) {
      return labels.find(std::string(name) + "=\"" + std::string(value) + "\"") !=
             std::string::npos;
    };
    if (has("endpoint", endpoint) && has("status", status) && has("status_source", source)) {
      return std::stod(line.substr(close + 1));
    }
  }
  return std::nullopt;
}

// Elapsed time as the host's duration text: "1m2.5s", "3.000401s", "1.5ms", "41µs", "0s".
bool IsDurationText(const std::string& text) {
  static const std::regex kDuration(
      "0s|([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]*[1-9])?s|[0-9]+(\\.[0-9]*[1-9])?(ms|\xC2\xB5s|ns)");
  return std::regex_match(text, kDuration);
}

TEST_F(RequestLoggingTest, EveryCallIsLoggedAndCountedWithItsStatus) {
  auto health = host().CheckHealth();
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(Call("GET", "/health").status, 200);

  // A `URL` that does not parse fails the call and sends nothing.
  devhost::CallOptions bad_url;
  bad_url.url = "%zz";
  devhost::ResourceAnswer bad = Call("GET", "/health", {}, bad_url);
  EXPECT_FALSE(bad.rpc.ok());
  EXPECT_EQ(bad.messages, 0);

  // An error status answered by the route table is still a successful call.
  EXPECT_EQ(Call("GET", "/no-such-route").status, 404);
  ASSERT_TRUE(WaitForCompleted(4));

  struct Case {
    const char* name;
    const char* endpoint;
    const char* level;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"health check", "checkHealth", "info", "ok"},
      {"resource call", "callResource", "info", "ok"},
      {"unparsable URL", "callResource", "error", "error"},
      {"route answers 404", "callResource", "info", "ok"},
  };
  const std::vector<std::vector<base::Json>> calls = LinesPerCall();
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const base::Json& started = calls[i].front();
    const base::Json& completed = calls[i].back();
    ASSERT_EQ(completed.StringAt("@message"), kCompleted);
    EXPECT_EQ(started.StringAt("@level"), "debug");
    for (const base::Json* j : {&started, &completed}) {
      EXPECT_EQ(j->StringAt("endpoint"), c.endpoint);
      EXPECT_EQ(j->StringAt("pluginId"), "norvale-stridewell-app");
      EXPECT_EQ(j->StringAt("pluginVersion"), "2.25.0");
    }
    EXPECT_EQ(completed.StringAt("@level"), c.level);
    EXPECT_EQ(completed.StringAt("status"), c.status);
    EXPECT_EQ(completed.StringAt("statusSource"), "plugin");
    EXPECT_TRUE(IsDurationText(completed.StringAt("duration"))) << completed.Encode();
    const bool failed = std::string_view(c.status) == "error";
    EXPECT_EQ(completed.Find("error") != nullptr, failed) << completed.Encode();
    if (failed) {
      EXPECT_FALSE(completed.StringAt("error").empty());
    }
  }

  auto metrics = host().CollectMetrics();
  ASSERT_TRUE(metrics.ok()) << metrics.error().Message();
  EXPECT_EQ(RequestTotal(*metrics, "checkHealth", "ok", "plugin"), 1.0) << *metrics;
  EXPECT_EQ(RequestTotal(*metrics, "callResource", "ok", "plugin"), 2.0) << *metrics;
  EXPECT_EQ(RequestTotal(*metrics, "callResource", "error", "plugin"), 1.0) << *metrics;
  EXPECT_EQ(RequestTotal(*metrics, "collectMetrics", "ok", "plugin"), std::nullopt) << *metrics;
}

TEST_F(RequestLoggingTest, MetadataFieldsReachEveryLineOfTheirCall) {
  // The first call creates the instance; the second, with later settings, replaces it: both
  // log from inside the instance lookup as well as from the chain.
  devhost::CallOptions first;
  first.metadata = {{kLoggerParamsKey, "requestId:::abc"},
                    {kLoggerParamsKey, "x:::y:::z"},
                    {kLoggerParamsKey, "lonely:::"}};
  EXPECT_EQ(Call("GET", "/health", {}, first).status, 200);

  devhost::CallOptions second;
  second.metadata = {{kLoggerParamsKey, "requestId:::def"}};
  second.edit_context = [](pluginv2::PluginContext& pc) {
    pc.mutable_appinstancesettings()->set_lastupdatedms(pc.appinstancesettings().lastupdatedms() +
                                                        1);
  };
  auto health = host().CheckHealth(second);
  ASSERT_TRUE(health.ok()) << health.error().Message();

  EXPECT_EQ(Call("GET", "/health").status, 200);  // no fields of its own
  ASSERT_TRUE(WaitForCompleted(3));

  struct Case {
    const char* name;
    const char* request_id;  // empty: the field is absent
    const char* inner_message;
  };
  const std::vector<Case> cases = {
      {"first call", "abc", "App instance created"},
      {"replacing call", "def", "App instance needs update: app settings changed"},
      {"call without metadata", "", ""},
  };
  const std::vector<std::vector<base::Json>> calls = LinesPerCall();
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    bool saw_inner = false;
    for (const base::Json& j : calls[i]) {
      SCOPED_TRACE(j.Encode());
      if (*c.request_id == '\0') {
        EXPECT_EQ(j.Find("requestId"), nullptr);
      } else {
        EXPECT_EQ(j.StringAt("requestId"), c.request_id);
      }
      EXPECT_EQ(j.Find("x"), nullptr);
      EXPECT_EQ(j.Find("lonely"), nullptr);
      if (j.StringAt("@message") == c.inner_message) saw_inner = true;
    }
    if (*c.inner_message != '\0') {
      EXPECT_TRUE(saw_inner);
    }
  }
}

}  // namespace
}  // namespace e2e
