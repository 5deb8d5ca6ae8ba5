/*
 * Pins the gate's contract from both sides: the reasons the resolvers return, and the exact
 * status, headers and body the writers send. RequestFor builds a request whose context holds the
 * configuration and namespace to be tested, and Respond runs a writer against a collecting sender
 * and hands back what was sent. Most tests are tables whose rows change one condition or answer,
 * with SCOPED_TRACE naming the row that failed. Two completion resolvers from another header are
 * checked here too, because they reduce the same gaps to fewer reasons.
 */
#include "pkg/plugin/route_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/completion_backend.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/resource/httpadapter/httpadapter.h"
#include "sdk/config/config.h"

namespace plugin {
namespace {

using sdk::backend::CallResourceResponse;

// What a writer sent, as one record (the writers under test never flush early).
CallResourceResponse Respond(const std::function<void(ResponseWriter&)>& handler) {
  // The handler has to send something: at(0) throws on an empty vector, which fails the test
  // instead of reading past the end. Only the first record is returned, so an answer split over
  // several sends would be seen in part.
  std::vector<CallResourceResponse> sent;
  auto sender = sdk::backend::CallResourceResponseSenderFunc([&](const CallResourceResponse& r) {
    sent.push_back(r);
    return base::Error();
  });
  sdk::httpadapter::callResourceResponseWriter w(base::Context::Background(), sender);
  handler(w);
  // Pushes the buffered status, headers and body to the sender; `sent` is read only after this.
  w.Flush();
  return sent.at(0);
}

// The default namespace lets most rows leave it out; a test passes "" to create the namespace gap.
Request RequestFor(std::string method, std::map<std::string, std::string> config,
                   std::string ns = "stacks-1") {
  sdk::backend::PluginContext pc;
  pc.namespace_ = std::move(ns);
  auto cfg = std::make_shared<const sdk::config::NorvaleCfg>(std::move(config));
  pc.norvale_config = cfg;
  Request r;
  r.method = std::move(method);
  // Two layers are needed: the resolver reads the namespace from the plugin context, and the
  // toggles and app URL from the configuration context.
  r.ctx = sdk::config::WithNorvaleConfig(sdk::backend::WithPluginContext(r.ctx, pc), cfg);
  // The spaces around the token are deliberate: a resolver that trimmed the header would fail the
  // id_token comparisons.
  r.headers = {{"X-Norvale-Id", {" raw-token "}}};
  return r;
}

// Headers are compared as a whole map, so an extra header fails a row just as a missing one does.
const sdk::backend::Headers kJSON = {{"Content-Type", {"application/json"}}};

constexpr char kToggle[] = "aggregation.stridewellbackend-ext-norvale-com.enabled";

// Shows the order of the checks as well as the reasons. "no configuration" lacks the toggle and
// the app URL, yet the toggle is what gets reported.
TEST(ResolveAppPlatformConfigTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
    const char* ns;
    const char* reason;
    // Rows with four initializers are tested against kToggle; the last three name kNoToggle to
    // skip that check.
    std::string_view toggle = kToggle;
  };
  const std::string toggles = std::string(sdk::config::kFeatureToggles);
  const std::string url_key = std::string(sdk::config::kAppURL);
  // In "empty app URL" the toggle stands second in a comma-separated list, "x," and then its name.
  // Reaching the URL reason proves it was found there. The last row has no URL key at all and
  // gives the same reason as the empty one.
  const Case cases[] = {
      {"no configuration", {}, "stacks-1", "feature-toggle-disabled"},
      {"toggle off",
       {{toggles, "other"}, {url_key, "http://h"}},
       "stacks-1",
       "feature-toggle-disabled"},
      {"no namespace", {{toggles, kToggle}, {url_key, "http://h"}}, "", "namespace-unavailable"},
      {"empty app URL",
       {{toggles, std::string("x,") + kToggle}, {url_key, ""}},
       "stacks-1",
       "app-url-unavailable"},
      {"ready", {{toggles, kToggle}, {url_key, "http://h"}}, "stacks-1", ""},
      {"no toggle needed", {{url_key, "http://h"}}, "stacks-1", "", kNoToggle},
      {"no toggle needed, no namespace",
       {{url_key, "http://h"}},
       "",
       "namespace-unavailable",
       kNoToggle},
      {"no toggle needed, no app URL", {}, "stacks-1", "app-url-unavailable", kNoToggle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::backend::PluginContext pc;
    pc.namespace_ = c.ns;
    auto cfg = std::make_shared<const sdk::config::NorvaleCfg>(c.config);
    pc.norvale_config = cfg;
    sdk::httpadapter::Request r;
    r.ctx = sdk::config::WithNorvaleConfig(sdk::backend::WithPluginContext(r.ctx, pc), cfg);
    r.headers = {{"X-Norvale-Id", {" raw-token "}}};
    appPlatformConfig got = resolveAppPlatformConfig(r, c.toggle);
    EXPECT_EQ(got.reason, c.reason);
    // Compared on every row, because the namespace has to be returned with a refusal too.
    EXPECT_EQ(got.ns, c.ns);
    // The URL and token are filled in only after all the checks pass, so refused rows say nothing
    // about them.
    if (got.reason.empty()) {
      EXPECT_EQ(got.app_url, "http://h");
      EXPECT_EQ(got.id_token, " raw-token ");
    }
  }
}

// The toggle, app URL and namespace gaps all become "backend-unavailable"; a missing exchanger
// keeps its own reason. Each row goes through both resolvers, which must agree.
TEST(ResolveCompletionBackendTest, EveryConfigurationGapIsOneReason) {
  const std::map<std::string, std::string> ready = {
      {std::string(sdk::config::kFeatureToggles), aggregationToggle()},
      {std::string(sdk::config::kAppURL), "http://h"}};
  // A copy with the key removed, so this row tests an absent URL and `ready` stays whole for the
  // others.
  std::map<std::string, std::string> no_url = ready;
  no_url.erase(std::string(sdk::config::kAppURL));
  App with;
  // The exchanger only has to be present. The test calls no method on the clients that are built
  // with it.
  with.oboExchanger = auth::Exchanger::New("credential", "http://127.0.0.1:9/x").value();
  App without;

  struct Case {
    const char* name;
    App* app;
    Request r;
    const char* reason;
  } cases[] = {
      {"toggle off", &with, RequestFor("POST", {{std::string(sdk::config::kAppURL), "http://h"}}),
       "backend-unavailable"},
      {"no app URL", &with, RequestFor("POST", no_url), "backend-unavailable"},
      {"no namespace", &with, RequestFor("POST", ready, ""), "backend-unavailable"},
      // The configuration is judged before the exchanger.
      {"no exchanger, toggle off", &without, RequestFor("POST", {}), "backend-unavailable"},
      {"no exchanger", &without, RequestFor("POST", ready), "obo-unavailable"},
      {"ready", &with, RequestFor("POST", ready), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    completionBackend got = resolveCompletionWriteBackend(*c.app, c.r);
    EXPECT_EQ(got.reason, c.reason);
    // The string_view turns "is a reason expected" into a bool. Reason, bool conversion and client
    // pointer must tell the same story: "ready" has no reason, converts to true and has a client.
    EXPECT_EQ(static_cast<bool>(got), std::string_view(c.reason).empty());
    EXPECT_EQ(got.client != nullptr, std::string_view(c.reason).empty());
    // The namespace is given in every case, for the log lines of the failures.
    EXPECT_EQ(got.ns, std::string_view(c.name) == "no namespace" ? "" : "stacks-1");
    EXPECT_EQ(resolveCompletionBackend(*c.app, c.r).reason, c.reason);
  }
  // The rows above look at reasons only; this checks the values handed on when nothing is missing,
  // with the token's spaces intact.
  completionConfig cfg = resolveCompletionConfig(RequestFor("POST", ready));
  EXPECT_TRUE(cfg.ok);
  EXPECT_EQ(cfg.ns, "stacks-1");
  EXPECT_EQ(cfg.app_url, "http://h");
  EXPECT_EQ(cfg.id_token, " raw-token ");
}

// Walks one resolver through a toggle refusal, an exchanger refusal and success, checking that the
// namespace survives each.
TEST(ResolveAppPlatformBackendTest, ReasonsThenAClientWithTheExchanger) {
  const std::map<std::string, std::string> ready = {
      {std::string(sdk::config::kFeatureToggles), aggregationToggle()},
      {std::string(sdk::config::kAppURL), "http://h"}};
  App without;
  App with;
  with.oboExchanger = auth::Exchanger::New("credential", "http://127.0.0.1:9/x").value();

  // The exchanger is there but the configuration is empty, so the toggle, being checked first, is
  // the reason given.
  appPlatformBackend off =
      resolveAppPlatformBackend(with, RequestFor("GET", {}), aggregationToggle());
  EXPECT_FALSE(off);
  EXPECT_EQ(off.reason, "feature-toggle-disabled");
  EXPECT_EQ(off.ns, "stacks-1");

  // Uses the same configuration as the successful call below; the App without an exchanger is the
  // only difference.
  appPlatformBackend no_obo =
      resolveAppPlatformBackend(without, RequestFor("GET", ready), aggregationToggle());
  EXPECT_FALSE(no_obo);
  EXPECT_EQ(no_obo.reason, "obo-unavailable");
  EXPECT_EQ(no_obo.ns, "stacks-1");

  appPlatformBackend ok =
      resolveAppPlatformBackend(with, RequestFor("GET", ready), aggregationToggle());
  // ASSERT rather than EXPECT, since the lines below dereference the client.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.reason, "");
  EXPECT_EQ(ok.ns, "stacks-1");
  EXPECT_EQ(ok.client->attempt(), 0);
  // Each call gets its own client: it carries the caller's token.
  EXPECT_NE(resolveAppPlatformBackend(with, RequestFor("GET", ready), aggregationToggle()).client,
            ok.client);
}

// Covers a match, which must leave the response untouched, and then both forms of refusal down to
// the trailing newline.
TEST(RequireMethodTest, ExactMethodOrByteExact405) {
  const Request get = RequestFor("GET", {});
  bool passed = false;
  CallResourceResponse none = Respond([&](ResponseWriter& w) {
    passed = requireMethod(w, get, "GET");
    // requireMethod sends nothing on a match, so this supplies the answer Respond needs. The 200
    // also shows that no 405 went out before it.
    writeError(w, "x", 200);
  });
  EXPECT_TRUE(passed);
  EXPECT_EQ(none.status, 200);

  struct Case {
    const char* name;
    // The method the request carries; each row requires "POST". The "post" row is refused because
    // the comparison is case-sensitive.
    const char* method;
    methodRefusal refusal;
    sdk::backend::Headers headers;
    std::string body;
  };
  const sdk::backend::Headers plain = {{"Content-Type", {"text/plain; charset=utf-8"}},
                                       {"X-Content-Type-Options", {"nosniff"}}};
  const Case cases[] = {
      {"plain GET", "GET", methodRefusal::plainText, plain, "Method not allowed\n"},
      {"plain lower-case post", "post", methodRefusal::plainText, plain, "Method not allowed\n"},
      {"json",
       "GET",
       methodRefusal::jsonWithAllow,
       {{"Allow", {"POST"}}, {"Content-Type", {"application/json"}}},
       "{\"error\":\"method not allowed\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request r = RequestFor(c.method, {});
    CallResourceResponse got =
        Respond([&](ResponseWriter& w) { passed = requireMethod(w, r, "POST", c.refusal); });
    // `passed` is still true from the matching GET when the first row runs, so the refusal has to
    // overwrite it.
    EXPECT_FALSE(passed);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

// Compares whole bodies, which fixes member order, escaping and the final newline. A reordered
// member fails even though the JSON would mean the same.
TEST(SharedAnswersTest, ByteExact) {
  // Resource and operation stay unset, and the expected JSON leaves them out, while "cacheAgeMs"
  // appears even at 0.
  guideProxyDiagnostic upstream;
  upstream.stage = "app-platform";
  upstream.outcome = "error";
  upstream.reason = "http-error";
  upstream.upstream_status = 500;
  const std::string upstream_json =
      R"({"stage":"app-platform","outcome":"error","reason":"http-error","upstreamStatus":500,)"
      R"("cacheAgeMs":0})";
  const std::string identity_json =
      R"({"stage":"identity","resource":"completionrecords","operation":"create",)"
      R"("outcome":"error","reason":"identity-unavailable","cacheAgeMs":0})";
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> write;
    int status;
    sdk::backend::Headers headers;
    std::string body;
  };
  // Copies the JSON headers and adds one, so the row for an empty wait can expect plain kJSON and
  // thereby prove that "Retry-After" was left out.
  auto with_retry = [](std::string value) {
    sdk::backend::Headers h = kJSON;
    h["Retry-After"] = {std::move(value)};
    return h;
  };
  const Case cases[] = {
      {"error, then diagnostics",
       [&](ResponseWriter& w) { writeErrorDiagnostics(w, 502, "read failed", upstream); }, 502,
       kJSON, R"({"error":"read failed","diagnostics":)" + upstream_json + "}\n"},
      {"diagnostics, then error",
       [&](ResponseWriter& w) {
         writeErrorDiagnostics(w, 503, "x-unavailable", upstream, errorKeys::diagnosticsFirst);
       },
       503, kJSON, R"({"diagnostics":)" + upstream_json + R"(,"error":"x-unavailable"})" + "\n"},
      {"no diagnostic", [](ResponseWriter& w) { writeErrorDiagnostics(w, 404, "<gone>", {}); }, 404,
       kJSON, "{\"error\":\"\\u003cgone\\u003e\"}\n"},
      {"unauthenticated",
       [](ResponseWriter& w) { writeUnauthenticated(w, "completionrecords", "create"); }, 401,
       kJSON, R"({"error":"unauthenticated","diagnostics":)" + identity_json + "}\n"},
      {"retry later, the upstream's wait",
       [&](ResponseWriter& w) { writeRetryLater(w, 500, "write-unavailable", upstream, "7"); }, 500,
       with_retry("7"), R"({"error":"write-unavailable","diagnostics":)" + upstream_json + "}\n"},
      {"retry later, no wait",
       [&](ResponseWriter& w) {
         writeRetryLater(w, 503, "proxy unavailable",
                         configurationDiagnostic("stridewellsettings", "get"), "");
       },
       503, kJSON,
       R"({"error":"proxy unavailable","diagnostics":{"stage":"configuration",)"
       R"("resource":"stridewellsettings","operation":"get","outcome":"error",)"
       R"("reason":"proxy-unavailable","cacheAgeMs":0}})"
       "\n"},
      {"capability, unavailable",
       [](ResponseWriter& w) {
         writeCapability(
             w, routeCapability::unavailable("identity-unavailable",
                                             identityDiagnostic("completionrecords", "create")));
       },
       200, kJSON,
       R"({"diagnostics":)" + identity_json +
           R"(,"available":false,"reason":"identity-unavailable"})" + "\n"},
      {"capability, available with progress records",
       [](ResponseWriter& w) {
         // Diagnostics and reason keep their empty defaults, so only the two flags may appear in
         // the body.
         routeCapability c;
         c.available = true;
         c.progress_records = true;
         writeCapability(w, c);
       },
       200, kJSON, "{\"available\":true,\"progressRecords\":true}\n"},
      {"capability, reason only",
       [](ResponseWriter& w) {
         writeCapability(w, routeCapability::unavailable("obo-unavailable"));
       },
       200, kJSON, "{\"available\":false,\"reason\":\"obo-unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResourceResponse got = Respond(c.write);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

// The clock is never advanced, so no token comes back during the test: two calls for "user-1"
// pass, and the third gets 429 with a wait of "1".
TEST(SharedAnswersTest, RateLimitOfOneCaller) {
  base::FakeClock clock{base::SystemTime(std::chrono::seconds(1'800'000'000))};
  userRateLimiter limiter(2, 1, clock);
  for (int i = 0; i < 2; ++i) {
    CallResourceResponse got = Respond([&](ResponseWriter& w) {
      EXPECT_TRUE(allowCallerRate(limiter, w, "user-1"));
      // An allowed call writes nothing itself, so the handler answers in the route's place.
      writeError(w, "served", 200);
    });
    EXPECT_EQ(got.status, 200);
  }
  // Nothing is written after the refusal here: allowCallerRate has already sent the complete
  // answer.
  CallResourceResponse refused =
      Respond([&](ResponseWriter& w) { EXPECT_FALSE(allowCallerRate(limiter, w, "user-1")); });
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers, (sdk::backend::Headers{{"Content-Type", {"application/json"}},
                                                    {"Retry-After", {"1"}}}));
  EXPECT_EQ(refused.body, "{\"error\":\"rate-limited\"}\n");
  // Another caller has a bucket of its own.
  Respond([&](ResponseWriter& w) {
    // Runs after "user-1" was refused, so a bucket shared between subjects would fail here.
    EXPECT_TRUE(allowCallerRate(limiter, w, "user-2"));
    writeError(w, "served", 200);
  });
}

// The upstream's value is passed on as the string it came in, so "7" stays "7"; the fallback
// covers an empty value and errors of other kinds.
TEST(RetryAfterForTest, TheUpstreamsOwnElseThirty) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  // The "wrapped" row guards the search through the error chain: a check of the outermost error
  // alone would miss "120" and give "30".
  const Case cases[] = {
      {"upstream with its wait", AppPlatformUpstreamError(503, "7", "m"), "7"},
      {"wrapped", AppPlatformUpstreamError(429, "120", "m").Wrap("app platform list"), "120"},
      {"upstream without", AppPlatformUpstreamError(500, "", "m"), "30"},
      {"network", base::Error::New("connection refused"), "30"},
      {"deadline", base::ContextDeadlineExceeded(), "30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryAfterFor(c.err), c.want);
  }
}

}  // namespace
}  // namespace plugin
