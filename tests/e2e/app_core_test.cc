// The app core end to end: which calls share an app instance and which get a new one (settings
// time, host configuration, organisation, tenant, the time-to-live manager toggle), the delayed
// disposal of a replaced instance, the route table's answers for "/health", unknown and unclean
// paths, how `Path` and `URL` make the request target, and an instance without a credential.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kOrg1Key[] = "norvale-stridewell-app#1";
constexpr char kOrg2Key[] = "norvale-stridewell-app#2";
constexpr char kCreated[] = "App instance created";
constexpr char kCompleted[] = "Plugin Request Completed";
constexpr char kDisposing[] = "Disposing plugin instance";
constexpr char kNotProvisioned[] =
    "On-behalf-of auth not provisioned, App Platform proxy routes disabled";

using EditContext = std::function<void(pluginv2::PluginContext&)>;
using LogMatch = std::function<bool(const base::Json&)>;

LogMatch KeyIs(std::string key) {
  return [key = std::move(key)](const base::Json& j) { return j.StringAt("key") == key; };
}

class AppCoreTest : public PluginTest {
 protected:
  // Waits until `count` JSON lines with `message` (and `match`) have been read in total.
  bool WaitForLogCount(std::string_view message, size_t count, const LogMatch& match = {},
                       std::chrono::milliseconds timeout = seconds(10)) {
    size_t seen = 0;
    return plugin()
        .WaitForStderrLine(
            [&](std::string_view line) {
              auto j = base::ParseJson(line);
              if (j.ok() && j->StringAt("@message") == message && (!match || match(*j))) ++seen;
              return seen >= count;
            },
            timeout)
        .has_value();
  }
  size_t CountLog(std::string_view message, const LogMatch& match = {}) const {
    size_t n = 0;
    for (const base::Json& j : LogEntries()) {
      if (j.StringAt("@message") == message && (!match || match(j))) ++n;
    }
    return n;
  }

  devhost::CallOptions Opts(EditContext edit = {},
                            std::vector<std::pair<std::string, std::string>> metadata = {}) {
    devhost::CallOptions opts;
    opts.edit_context = std::move(edit);
    opts.metadata = std::move(metadata);
    return opts;
  }

  // A health check that must succeed with the app's own answer.
  void Health(const devhost::CallOptions& opts) {
    auto resp = host().CheckHealth(opts);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(resp->message(), "Plugin is running");
    EXPECT_TRUE(resp->jsondetails().empty());
  }

  // Sends a CallResource whose `Path` and `URL` fields are given separately.
  devhost::ResourceAnswer Raw(std::string_view method, std::string_view path, std::string url) {
    devhost::CallOptions opts;
    opts.url = std::move(url);
    return Call(method, path, {}, opts);
  }
};

// Settings one millisecond later than the emulator's fixed settings time.
void LaterSettings(pluginv2::PluginContext& pc) {
  pc.mutable_appinstancesettings()->set_lastupdatedms(pc.appinstancesettings().lastupdatedms() + 1);
}

TEST_F(AppCoreTest, SameKeySharesAnInstanceAndChangesReplaceItWithDelayedDisposal) {
  // Equal settings time and configuration share one instance; the user, the plugin version and
  // the user agent are not part of what is compared.
  Health(Opts());
  Health(Opts());
  devhost::CallOptions other_caller = Opts([](pluginv2::PluginContext& pc) {
    pc.set_useragent("Norvale/12.2.0 (darwin; arm64)");
    pc.set_pluginversion("2.24.0");
  });
  other_caller.user = "viewer";
  Health(other_caller);
  ASSERT_TRUE(WaitForLogCount(kCompleted, 3));
  EXPECT_EQ(CountLog(kCreated, KeyIs(kOrg1Key)), 1u);
  EXPECT_EQ(CountLog(kCreated), 1u);

  // A later settings time replaces the instance.
  const auto replaced_at = steady_clock::now();
  Health(Opts(LaterSettings));
  ASSERT_TRUE(WaitForLogCount(kCompleted, 4));
  // The lookup checks under the read lock and again under the write lock, so one replacement
  // may log its reason twice.
  const size_t settings_lines =
      CountLog("App instance needs update: app settings changed", KeyIs(kOrg1Key));
  EXPECT_GE(settings_lines, 1u);
  EXPECT_EQ(CountLog("App instance needs update: config changed"), 0u);
  EXPECT_EQ(CountLog(kCreated, KeyIs(kOrg1Key)), 2u);

  // With that settings time kept, one added host-configuration key replaces it again.
  auto added_key = [](pluginv2::PluginContext& pc) {
    LaterSettings(pc);
    (*pc.mutable_norvaleconfig())["QZ_E2E_EXTRA"] = "";
  };
  Health(Opts(added_key));
  Health(Opts(added_key));  // and the replacement is then cached
  ASSERT_TRUE(WaitForLogCount(kCompleted, 6));
  EXPECT_EQ(CountLog("App instance needs update: app settings changed"), settings_lines);
  auto changed = WaitForLog("App instance needs update: config changed", KeyIs(kOrg1Key));
  ASSERT_TRUE(changed.has_value());
  const base::Json* diff = changed->Find("diff");
  ASSERT_NE(diff, nullptr);
  EXPECT_NE(diff->Encode().find("\"QZ_E2E_EXTRA\""), std::string::npos) << diff->Encode();
  EXPECT_EQ(diff->Encode().find("QZ_APP_URL"), std::string::npos) << diff->Encode();
  EXPECT_EQ(CountLog(kCreated, KeyIs(kOrg1Key)), 3u);

  // Both replaced instances are disposed after the delay, not at once.
  EXPECT_EQ(CountLog(kDisposing), 0u);
  ASSERT_TRUE(WaitForLogCount(kDisposing, 2, {}, seconds(12)));
  EXPECT_GE(steady_clock::now() - replaced_at, seconds(3));
  auto disposing = WaitForLog(kDisposing);
  ASSERT_TRUE(disposing.has_value());
  EXPECT_EQ(disposing->StringAt("@level"), "info");
  EXPECT_EQ(disposing->StringAt("plugin"), "norvale-stridewell-app");
}

TEST_F(AppCoreTest, OrganisationAndTenantGetSeparateInstances) {
  auto org2 = [](pluginv2::PluginContext& pc) { pc.set_orgid(2); };
  const std::vector<devhost::CallOptions> calls = {
      Opts(), Opts(org2), Opts({}, {{"tenantid", "tenant-7"}}),
      Opts({}, {{"tenantid", ""}}),  // an empty tenant is no tenant
  };
  for (int round = 0; round < 2; ++round) {
    for (const devhost::CallOptions& opts : calls) Health(opts);
  }
  ASSERT_TRUE(WaitForLogCount(kCompleted, 2 * calls.size()));

  for (const std::string key : {kOrg1Key, kOrg2Key, "tenant-7#norvale-stridewell-app#1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CountLog(kCreated, KeyIs(key)), 1u);
  }
  EXPECT_EQ(CountLog(kCreated), 3u);
  EXPECT_EQ(CountLog("App instance needs update: app settings changed"), 0u);
  EXPECT_EQ(CountLog("App instance needs update: config changed"), 0u);

  // A resource call for the tenant reaches the tenant's cached instance.
  devhost::CallOptions tenant_call = Opts({}, {{"tenantid", "tenant-7"}});
  EXPECT_EQ(Call("GET", "/health", {}, tenant_call).status, 200);
  ASSERT_TRUE(WaitForLogCount(kCompleted, 2 * calls.size() + 1));
  EXPECT_EQ(CountLog(kCreated), 3u);
}

TEST_F(AppCoreTest, TimeToLiveToggleUsesItsOwnCache) {
  Health(Opts());
  ASSERT_TRUE(WaitForLogCount(kCreated, 1, KeyIs(kOrg1Key)));

  auto with_ttl = [this](pluginv2::PluginContext& pc) {
    (*pc.mutable_norvaleconfig())["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] =
        up().AggregationToggle() + ",ttlPluginInstanceManager";
  };
  Health(Opts(with_ttl));
  Health(Opts(with_ttl));
  Health(Opts());  // the standard cache still holds its instance
  ASSERT_TRUE(WaitForLogCount(kCompleted, 4));
  EXPECT_EQ(CountLog(kCreated, KeyIs(kOrg1Key)), 2u);
  // The fresh instance is not a replacement: the time-to-live cache had none for the key.
  EXPECT_EQ(CountLog("App instance needs update: config changed"), 0u);
  EXPECT_EQ(CountLog("App instance needs update: app settings changed"), 0u);
}

TEST_F(AppCoreTest, RouteTableAnswers) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    devhost::ResourceAnswer a = Call(method, "/health", method[0] == 'P' ? "{}" : "");
    EXPECT_TRUE(a.rpc.ok()) << a.rpc.error_message();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.messages, 1);
  }

  struct Case {
    const char* name;
    const char* path;
    const char* url;
    int status;
    const char* body;  // empty: not checked
    const char* location;
  };
  const std::vector<Case> cases = {
      {"trailing slash", "/health/", "/health/", 404, "404 page not found\n", ""},
      {"unknown path", "/no-such-route", "/no-such-route?a=1", 404, "404 page not found\n", ""},
      {"prefix of a route", "/healt", "/healt", 404, "404 page not found\n", ""},
      {"doubled slash", "//health", "//health", 301, "", "/health"},
      {"doubled slash keeps the query", "//health", "//health?x=1", 301, "", "/health?x=1"},
      {"dot segment", "/x/../health", "/x/../health", 301, "", "/health"},
      {"no leading slash", "health", "health", 200, "{\"status\":\"ok\"}\n", ""},
      {"routed by Path, not by URL", "/health", "/no-such-route?b=2", 200, "{\"status\":\"ok\"}\n",
       ""},
      {"URL path ignored for 404", "/no-such-route", "/health", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devhost::ResourceAnswer a = Raw("GET", c.path, c.url);
    EXPECT_TRUE(a.rpc.ok()) << a.rpc.error_message();
    EXPECT_EQ(a.status, c.status);
    if (*c.body != '\0') {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(a.Header("Location"), c.location);
  }

  // The query comes from `URL` only: the settings route sees "absence=explicit" although
  // `Path` has no query and `URL` names another path.
  devhost::ResourceAnswer from_url =
      Raw("GET", "/stridewell-settings", "/elsewhere?absence=explicit");
  EXPECT_EQ(from_url.status, 200);
  EXPECT_EQ(from_url.body, "{\"state\":\"not-configured\"}\n");
  devhost::ResourceAnswer without_query = Raw("GET", "/stridewell-settings", "/elsewhere");
  EXPECT_EQ(without_query.status, 404);

  // A `Path` without a leading "/" keeps the query of `URL`.
  devhost::ResourceAnswer relative =
      Raw("GET", "stridewell-settings", "stridewell-settings?absence=explicit");
  EXPECT_EQ(relative.status, 200);
  EXPECT_EQ(relative.body, "{\"state\":\"not-configured\"}\n");
}

TEST_F(AppCoreTest, InstanceWithoutCredentialIsCreatedAndHealthy) {
  auto no_token = [](pluginv2::PluginContext& pc) {
    pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata()->erase("accessToken");
  };
  auto no_token_org2 = [&](pluginv2::PluginContext& pc) {
    no_token(pc);
    pc.set_orgid(2);
  };
  Health(Opts(no_token));
  Health(Opts(no_token));
  devhost::ResourceAnswer health = Call("GET", "/health", {}, Opts(no_token));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  Health(Opts(no_token_org2));
  ASSERT_TRUE(WaitForLogCount(kCompleted, 4));

  // Once per instance: organisation 1's and organisation 2's.
  EXPECT_EQ(CountLog(kCreated), 2u);
  EXPECT_EQ(CountLog(kNotProvisioned), 2u);
  auto line = WaitForLog(kNotProvisioned);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->StringAt("@level"), "info");
  EXPECT_EQ(line->StringAt("plugin"), "norvale-stridewell-app");
  EXPECT_EQ(CountLog("On-behalf-of auth setup failed, App Platform proxy routes disabled"), 0u);
}

}  // namespace
}  // namespace e2e
