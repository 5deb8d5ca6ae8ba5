// Runs under ThreadSanitizer.
#include "pkg/plugin/completion_records_my.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;

constexpr char kMy[] = "/completion-records/my";
constexpr char kCapability[] = "/completion-records/capability";
constexpr char kJsonHeaders[] = "Content-Type: application/json\n";
constexpr char kRetryHeaders[] = "Content-Type: application/json\nRetry-After: 30\n";

// 2031-04-05T06:07:08Z, where the tests' cache clock starts.
base::SystemTime Start() {
  // sys_days is midnight UTC, so adding the time of day gives the same instant in whatever zone
  // the test runs.
  return base::SystemTime(std::chrono::sys_days(std::chrono::year(2031) / 4 / 5) + 6h + 7min + 8s);
}

// Builds the expected text by hand, in the member order the answers use, because bodies are
// compared as whole strings. A zero upstream status and an empty cache are left out, but the age
// is written even at 0, so an identity failure ends in "cacheAgeMs":0.
std::string Diagnostic(std::string_view stage, std::string_view outcome, std::string_view reason,
                       int upstream_status = 0, std::string_view cache = "", int64_t age_ms = 0) {
  std::string d = R"({"stage":")" + std::string(stage) +
                  R"(","resource":"completionrecords","operation":"list","outcome":")" +
                  std::string(outcome) + R"(","reason":")" + std::string(reason) + "\"";
  if (upstream_status != 0) d += R"(,"upstreamStatus":)" + std::to_string(upstream_status);
  if (!cache.empty()) d += R"(,"cache":")" + std::string(cache) + "\"";
  return d + R"(,"cacheAgeMs":)" + std::to_string(age_ms) + "}";
}
const std::string kIdentityDiagnostic = Diagnostic("identity", "error", "identity-unavailable");
const std::string kConfigDiagnostic = Diagnostic("configuration", "error", "proxy-unavailable");

// An unavailable capability has no progressRecords member. The text carries no newline because it
// is also nested inside the my-completions failure; callers that compare a whole body add one.
std::string UnavailableCapability(std::string_view reason, std::string_view diagnostic) {
  return R"({"diagnostics":)" + std::string(diagnostic) + R"(,"available":false,"reason":")" +
         std::string(reason) + "\"}";
}
// The failure shape of my-completions.
std::string MyFailure(std::string_view reason, std::string_view diagnostic) {
  // Neither userId nor asOf appears: the failure response leaves both strings empty, and empty
  // ones are omitted.
  return R"({"capability":)" + UnavailableCapability(reason, diagnostic) +
         R"(,"completions":[],"inProgress":[]})"
         "\n";
}
std::string ColdFailure(std::string_view diagnostic) {
  return R"({"error":"completion-records-unavailable","diagnostics":)" + std::string(diagnostic) +
         "}\n";
}
constexpr char kAvailable[] = R"({"available":true,"progressRecords":true})";

// The two routes over a cache of the test's own, on a clock the test moves.
class CompletionReadRoutesTest : public routetest::RouteTest {
 protected:
  CompletionReadRoutesTest() : clock_(Start()) { ResetCache(); }

  // A new cache holds no index and no remembered failure, so the read after this is a cold one.
  void ResetCache() { cache_ = std::make_unique<completionIndexCache>(clock_); }

  routetest::RouteAnswer My(std::string_view target = kMy, const devhost::CallOptions& opts = {},
                            std::string_view method = "GET") {
    // Calls the serve function directly and not through the route table, since the table's
    // handlers use the process's cache, where this clock and these invalidations would have no
    // effect.
    return CallHandler([this](App& app, ResponseWriter& w,
                              const Request& r) { serveMyCompletions(*cache_, app, w, r); },
                       method, target, {}, opts);
  }
  routetest::RouteAnswer Capability(const devhost::CallOptions& opts = {},
                                    std::string_view method = "GET") {
    return CallHandler([this](App& app, ResponseWriter& w,
                              const Request& r) { serveCompletionCapability(*cache_, app, w, r); },
                       method, kCapability, {}, opts);
  }

  // Used both to count listings and to inject faults, so it must match the path the plugin
  // requests exactly; a mismatch would leave faults unspent and counts at 0.
  std::string ListPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/completionrecords";
  }
  // Counts requests the host received, including those a fault answered. The tests compare it
  // before and after a read to tell whether the cache asked the host or answered by itself.
  size_t Listings() { return up().resource_api().RequestsTo("GET", ListPath()).size(); }
  // The next `count` listings get this answer.
  void AnswerListing(int status, std::string body = "busy", int count = 1,
                     std::chrono::milliseconds delay = 0ms) {
    // A fault is used up by each listing it answers, after which the host gives its real answer
    // again. Status 0 with a delay holds the listing back and then lets the real answer through,
    // as the concurrent test needs.
    up().resource_api().InjectFault({"GET", ListPath()}, count,
                                    {.status = status, .body = std::move(body), .delay = delay});
  }

  // A done record (percent 100, "completedAt" set) or, with an empty `completed_at`, a partial
  // attempt.
  void SeedRecord(std::string_view name, std::string_view user, std::string_view guide,
                  std::string_view completed_at, int percent = 100) {
    std::string spec = R"({"userId":")" + std::string(user) + R"(","guideId":")" +
                       std::string(guide) + R"(","guideSource":"bundled","guideTitle":"Guide <)" +
                       std::string(guide) +
                       R"(>","guideCategory":"interactive","pathId":"p1","source":"manual",)";
    if (!completed_at.empty()) spec += R"("completedAt":")" + std::string(completed_at) + "\",";
    spec += R"("durationSeconds":61,"completionPercent":)" + std::to_string(percent) +
            R"(,"platform":"cloud","recordedAt":"2031-04-01T00:00:00Z","orgId":1,)"
            R"("stackNamespace":")" +
            up().namespace_() + R"(","schemaVersion":1})";
    Seed("completionrecords", R"({"apiVersion":")" + up().app_group() +
                                  R"(/v1alpha1","kind":"CompletionRecord","metadata":{"name":")" +
                                  std::string(name) + R"("},"spec":)" + spec + "}");
  }

  // admin (user:1) has one completion and one attempt; editor (user:2) one completion.
  void SeedThree() {
    SeedRecord("r1", "user:1", "g1", "2031-04-02T10:00:00Z");
    SeedRecord("r2", "user:1", "g2", "", 40);
    SeedRecord("r3", "user:2", "g3", "2031-04-03T10:00:00Z");
  }

  // Declared before the cache, which is built over it, so the clock is constructed first and
  // destroyed last.
  base::FakeClock clock_;
  std::unique_ptr<completionIndexCache> cache_;
};

// What admin's answer holds after SeedThree.
const std::string kAdminCompletions =
    R"("completions":[{"guideSource":"bundled","guideId":"g1","guideTitle":"Guide \u003cg1\u003e",)"
    R"("guideCategory":"interactive","pathId":"p1","count":1,)"
    R"("latestCompletedAt":"2031-04-02T10:00:00Z","latestSource":"manual",)"
    R"("maxCompletionPercent":100,"latestDurationSeconds":61,)"
    R"("lastRecordedAt":"2031-04-01T00:00:00Z"}],)"
    R"("inProgress":[{"guideSource":"bundled","guideId":"g2","guideTitle":"Guide \u003cg2\u003e",)"
    R"("guideCategory":"interactive","pathId":"p1","completionPercent":40,)"
    R"("lastUpdatedAt":"2031-04-01T00:00:00Z"}])";

// The asOf is the clock's start, so this text fits an index built before a test moves the clock,
// however late it is served. The optional diagnostic goes first, where my-completions writes it.
std::string AdminAnswer(std::string_view top_diagnostic = "") {
  std::string out = "{";
  if (!top_diagnostic.empty()) out += R"("diagnostics":)" + std::string(top_diagnostic) + ",";
  return out + R"("capability":)" + kAvailable + R"(,"userId":"user:1",)" + kAdminCompletions +
         R"(,"asOf":"2031-04-05T06:07:08Z"})"
         "\n";
}

// Reads as three users and then asks the capability, all over one cache. The first read builds the
// index from the whole namespace's records, and the later ones pick out their own user's part of
// it.
TEST_F(CompletionReadRoutesTest, ServesTheCallersListsFromOneIndex) {
  SeedThree();
  routetest::RouteAnswer mine = My();
  EXPECT_TRUE(mine.err.ok()) << mine.err.Message();
  EXPECT_EQ(mine.status, 200);
  // No cache headers, only the JSON content type.
  EXPECT_EQ(mine.HeaderLines(), kJsonHeaders);
  EXPECT_EQ(mine.body, AdminAnswer());

  devhost::CallOptions editor;
  editor.user = "editor";
  routetest::RouteAnswer theirs = My(kMy, editor);
  EXPECT_EQ(theirs.status, 200);
  EXPECT_NE(theirs.body.find(R"("userId":"user:2","completions":[{"guideSource":"bundled",)"
                             R"("guideId":"g3")"),
            std::string::npos)
      << theirs.body;
  // The editor's asOf equals admin's because it is the index's build time, not the time of the
  // request.
  EXPECT_NE(theirs.body.find(R"("inProgress":[],"asOf":"2031-04-05T06:07:08Z"})"),
            std::string::npos)
      << theirs.body;

  // A caller without any record: both lists empty, never null.
  devhost::CallOptions viewer;
  viewer.user = "viewer";
  routetest::RouteAnswer none = My(kMy, viewer);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, std::string(R"({"capability":)") + kAvailable +
                           R"(,"userId":"user:3","completions":[],"inProgress":[],)"
                           R"("asOf":"2031-04-05T06:07:08Z"})"
                           "\n");

  routetest::RouteAnswer capability = Capability();
  EXPECT_EQ(capability.status, 200);
  EXPECT_EQ(capability.HeaderLines(), kJsonHeaders);
  EXPECT_EQ(capability.body, std::string(kAvailable) + "\n");
  // Three callers and the capability read one listing between them.
  EXPECT_EQ(Listings(), 1u);
  // Four reads, of which the first found nothing and built the index, leave three hits.
  EXPECT_EQ(cache_->Stats(up().namespace_()).hits, 3);
}

TEST_F(CompletionReadRoutesTest, OnlyAFirstRefreshValueOfExactlyOneForcesARebuild) {
  SeedRecord("r1", "user:1", "g1", "2031-04-02T10:00:00Z");
  // Builds the index up front, so that a listing seen in a case below comes from its query and not
  // from a cold cache.
  ASSERT_EQ(My().status, 200);
  ASSERT_EQ(Listings(), 1u);
  struct Case {
    const char* query;
    bool rebuilds;
  };
  // The key is case-sensitive, and the value is compared after decoding, so 1%20 becomes a 1 with
  // a trailing space and does not match. With two values the first decides: 0 then 1 does not
  // force, 1 then 0 does. The seven cases that must not rebuild come first; the last of them runs
  // 186 s after the build, six steps of 31 s, and is still served the old index.
  const Case cases[] = {
      {"refresh=true", false},
      {"refresh=01", false},
      {"refresh=", false},
      {"refresh", false},
      {"Refresh=1", false},
      {"refresh=1%20", false},
      {"refresh=0&refresh=1", false},
      {"refresh=1", true},
      {"refresh=1&refresh=0", true},
      {"other=x&refresh=1", true},
  };
  // Starts at 2 because g1 is already in the index. A new guide for each case means that finding
  // its id proves a rebuild in that very case, not in an earlier one.
  int guide = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A record the index does not hold yet: only a rebuild shows it.
    const std::string id = "g" + std::to_string(guide++);
    SeedRecord("r-" + id, "user:1", id, "2031-04-02T10:00:00Z");
    const size_t before = Listings();
    routetest::RouteAnswer a = My(std::string(kMy) + "?" + c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Listings(), before + (c.rebuilds ? 1 : 0));
    // Checks the content as well as the count: the new guide has to show up when a rebuild is
    // expected and stay absent when it is not.
    EXPECT_EQ(a.body.find(R"("guideId":")" + id + "\"") != std::string::npos, c.rebuilds);
    // Forced rebuilds of one namespace are at most one every 30 s; the index stays fresh.
    clock_.Advance(31s);
  }
  // The capability never forces.
  const size_t before = Listings();
  // Goes through CallHandler itself because the Capability helper has no way to pass a query.
  EXPECT_EQ(CallHandler([this](App& app, ResponseWriter& w,
                               const Request& r) { serveCompletionCapability(*cache_, app, w, r); },
                        "GET", std::string(kCapability) + "?refresh=1")
                .status,
            200);
  EXPECT_EQ(Listings(), before);
}

// Sends every case to both routes, which must stop at the same gate. The checks run as method,
// identity, backend, and the first that fails decides: a POST without a token gets 405, not an
// identity reason.
TEST_F(CompletionReadRoutesTest, GateAnswers) {
  auto without_credential = [](pluginv2::PluginContext& pc) {
    pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata()->erase("accessToken");
    // Changed settings reach a new instance, which has no exchanger without the credential.
    pc.mutable_appinstancesettings()->set_lastupdatedms(pc.appinstancesettings().lastupdatedms() +
                                                        1);
  };
  auto toggle_off = [](pluginv2::PluginContext& pc) {
    pc.mutable_norvaleconfig()->erase("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE");
  };
  // The variable is present but names a different toggle, which must count the same as having no
  // variable at all.
  auto other_toggle = [](pluginv2::PluginContext& pc) {
    (*pc.mutable_norvaleconfig())["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "someOtherToggle";
  };
  // An empty namespace gets a reason of its own, identity-unverifiable, where a missing or
  // mismatched token gives identity-unavailable.
  auto without_namespace = [](pluginv2::PluginContext& pc) { pc.set_namespace_(""); };
  auto opts = [](auto edit) {
    devhost::CallOptions o;
    edit(o);
    return o;
  };
  struct Case {
    const char* name;
    const char* method;
    devhost::CallOptions opts;
    const char* reason;  // empty: 405
    std::string diagnostic;
  };
  // The lower-case get shows that the method is compared with its case, so it is refused like a
  // POST.
  const Case cases[] = {
      {"POST without token", "POST", opts([](auto& o) { o.id_token = ""; }), "", ""},
      {"lower-case get", "get", opts([](auto&) {}), "", ""},
      {"no token", "GET", opts([](auto& o) { o.id_token = ""; }), "identity-unavailable",
       kIdentityDiagnostic},
      {"token of no subject", "GET", opts([](auto& o) { o.token_options.subject = ""; }),
       "identity-unavailable", kIdentityDiagnostic},
      {"token of another namespace", "GET",
       opts([](auto& o) { o.token_options.namespace_ = "stacks-other"; }), "identity-unavailable",
       kIdentityDiagnostic},
      {"no namespace", "GET", opts([&](auto& o) { o.edit_context = without_namespace; }),
       "identity-unverifiable", kIdentityDiagnostic},
      // Unlike the write route, the read routes answer a missing backend as a normal answer,
      // even with the toggle off.
      {"toggle off", "GET", opts([&](auto& o) { o.edit_context = toggle_off; }),
       "backend-unavailable", kConfigDiagnostic},
      {"another toggle only", "GET", opts([&](auto& o) { o.edit_context = other_toggle; }),
       "backend-unavailable", kConfigDiagnostic},
      {"no credential", "GET", opts([&](auto& o) { o.edit_context = without_credential; }),
       "obo-unavailable", kConfigDiagnostic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routetest::RouteAnswer mine = My(kMy, c.opts, c.method);
    routetest::RouteAnswer capability = Capability(c.opts, c.method);
    EXPECT_TRUE(mine.err.ok()) << mine.err.Message();
    if (std::string_view(c.reason).empty()) {
      // A refused method gives plain text on both routes, without the JSON shapes used for the
      // other gate failures.
      for (const routetest::RouteAnswer* a : {&mine, &capability}) {
        EXPECT_EQ(a->status, 405);
        EXPECT_EQ(a->HeaderLines(),
                  "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n");
        EXPECT_EQ(a->body, "Method not allowed\n");
      }
      continue;
    }
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.HeaderLines(), kJsonHeaders);
    EXPECT_EQ(mine.body, MyFailure(c.reason, c.diagnostic));
    EXPECT_EQ(capability.status, 200);
    EXPECT_EQ(capability.body, UnavailableCapability(c.reason, c.diagnostic) + "\n");
  }
  // The gate fails before the cache is read, so none of these cases may reach the host's listing.
  EXPECT_EQ(Listings(), 0u);
}

// Signing keys are looked for at two places, the host and the auth service. With both failing, the
// caller cannot be verified, and the reason says so apart from the one for a bad token.
TEST_F(CompletionReadRoutesTest, BothKeySourcesDownIsSigningKeysUnreachable) {
  // The count of 1000 is meant to outlast both reads and any repeated key requests, so that no
  // attempt finds the keys.
  up().resource_api().InjectFault({"GET", "/api/signing-keys/keys"}, 1000, {.status = 503});
  up().auth().InjectFault({"GET", "/v1/keys"}, 1000, {.status = 503});
  EXPECT_EQ(My().body, MyFailure("signing-keys-unreachable", kIdentityDiagnostic));
  EXPECT_EQ(Capability().body,
            UnavailableCapability("signing-keys-unreachable", kIdentityDiagnostic) + "\n");
  EXPECT_EQ(Listings(), 0u);
}

// Every failure of the listing with no index to fall back on, on a fresh cache each.
TEST_F(CompletionReadRoutesTest, ColdListingFailures) {
  // The first item is well formed and the second has a number for its spec. One such item fails
  // the whole listing, so the answer is an error and not an index with a record missing.
  const std::string spec_not_object =
      R"({"kind":"CompletionRecordList","metadata":{"continue":""},"items":[)"
      R"({"metadata":{"name":"a"},"spec":{"userId":"user:1","guideId":"g1"}},)"
      R"({"metadata":{"name":"b"},"spec":5}]})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    // The answers: a refusal is a normal answer, anything that may pass is 503.
    bool refused;
    std::string diagnostic;
    // A failure that concerns the whole namespace is remembered: the capability, asked next,
    // gets it without a listing of its own.
    bool remembered;
  };
  // Refused and remembered are independent of each other. A 403 is refused but asked again, a 404
  // is refused and remembered, a 500 may pass and is remembered, and the malformed list may pass
  // but is asked again.
  const Case cases[] = {
      {"403", 403, R"({"kind":"Status","reason":"Forbidden"})", true,
       Diagnostic("app-platform", "error", "authorization-denied", 403), false},
      {"401", 401, R"({"kind":"Status","reason":"Unauthorized"})", true,
       Diagnostic("app-platform", "error", "authentication-failed", 401), false},
      {"404", 404, "", true, Diagnostic("app-platform", "error", "http-error", 404), true},
      {"422", 422, "", true, Diagnostic("app-platform", "error", "http-error", 422), true},
      {"408", 408, "", false, Diagnostic("app-platform", "error", "http-error", 408), true},
      {"429", 429, "", false, Diagnostic("app-platform", "error", "http-error", 429), true},
      {"500", 500, "", false, Diagnostic("app-platform", "error", "http-error", 500), true},
      {"504", 504, "", false, Diagnostic("app-platform", "error", "http-error", 504), true},
      // A redirect is not followed, and is not a refusal either.
      {"302", 302, "", false, Diagnostic("app-platform", "error", "http-error", 302), true},
      {"a spec that is not an object", 200, spec_not_object, false,
       Diagnostic("app-platform", "error", "invalid-json", 200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCache();
    // Two faults, one for each route, because a failure that is not remembered makes the second
    // read list again.
    AnswerListing(c.status, c.body, 2);
    const size_t listings = Listings();
    // The log carries over from case to case, so its lines are compared with the count taken here
    // and not with a fixed number.
    const size_t cold_lines = LogEntries("completion records unavailable (cold)").size();
    routetest::RouteAnswer mine = My();
    routetest::RouteAnswer capability = Capability();
    EXPECT_TRUE(mine.err.ok()) << mine.err.Message();
    if (c.refused) {
      EXPECT_EQ(mine.status, 200);
      EXPECT_EQ(mine.HeaderLines(), kJsonHeaders);
      EXPECT_EQ(mine.body, MyFailure("backend-unavailable", c.diagnostic));
      EXPECT_EQ(capability.status, 200);
      EXPECT_EQ(capability.HeaderLines(), kJsonHeaders);
      EXPECT_EQ(capability.body, UnavailableCapability("backend-unavailable", c.diagnostic) + "\n");
      // A refusal is a normal answer and leaves no cold line.
      EXPECT_EQ(LogEntries("completion records unavailable (cold)").size(), cold_lines);
    } else {
      for (const routetest::RouteAnswer* a : {&mine, &capability}) {
        EXPECT_EQ(a->status, 503);
        EXPECT_EQ(a->HeaderLines(), kRetryHeaders);
        EXPECT_EQ(a->body, ColdFailure(c.diagnostic));
      }
      // One cold line, for my-completions only.
      std::vector<base::Json> lines = LogEntries("completion records unavailable (cold)");
      ASSERT_EQ(lines.size(), cold_lines + 1);
      EXPECT_EQ(lines.back().StringAt("@level"), "debug");
      // The logged reason has to match the one sent to the caller, so that a log line can be tied
      // to the answer it explains.
      EXPECT_EQ(lines.back().StringAt("reason"), base::ParseJson(c.diagnostic)->StringAt("reason"));
    }
    // For the 500 case the capability answers from memory, giving one listing; for 403 it lists by
    // itself, giving two.
    EXPECT_EQ(Listings(), listings + (c.remembered ? 1 : 2));
    // A remembered failure leaves its second fault unspent. Without this it would answer the first
    // listing of the next case.
    up().resource_api().ClearFaults();
  }
}

TEST_F(CompletionReadRoutesTest, AFailedTokenExchangeMayPass) {
  // The status is 403 here too, but it comes from the token exchange and not from the listing, so
  // it is treated as a failure that may pass: 503, where a listing's 403 gives a 200 refusal.
  up().auth().InjectFault({"POST", "/v1/sign-access-token"}, 2, {.status = 403});
  const std::string cold =
      ColdFailure(Diagnostic("token-exchange", "error", "token-exchange-failed"));
  routetest::RouteAnswer mine = My();
  EXPECT_EQ(mine.status, 503);
  EXPECT_EQ(mine.HeaderLines(), kRetryHeaders);
  EXPECT_EQ(mine.body, cold);
  std::vector<base::Json> lines = LogEntries("completion records unavailable (cold)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].StringAt("reason"), "token-exchange-failed");
  // A failure of this caller's exchange is not remembered for the namespace: the capability
  // tries again, and fails again.
  routetest::RouteAnswer capability = Capability();
  EXPECT_EQ(capability.status, 503);
  EXPECT_EQ(capability.body, cold);
  // One exchange for each read, which uses up both faults. No listing follows, as there is no
  // token to send with it.
  EXPECT_EQ(up().auth().RequestsTo("POST", "/v1/sign-access-token").size(), 2u);
  EXPECT_EQ(Listings(), 0u);
}

// Reads at 0 s, 29 s and 31 s after the failure: the first meets it, those at 29 s get it from
// memory, and the one at 31 s lists again.
TEST_F(CompletionReadRoutesTest, AColdFailureIsRememberedForThirtySeconds) {
  SeedRecord("r1", "user:1", "g1", "2031-04-02T10:00:00Z");
  // A single fault, so the second listing to reach the host finds the seeded record.
  AnswerListing(504, "gateway timeout");
  const std::string cold = ColdFailure(Diagnostic("app-platform", "error", "http-error", 504));
  routetest::RouteAnswer first = My();
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.Header("Retry-After"), "30");
  EXPECT_EQ(first.body, cold);
  ASSERT_EQ(Listings(), 1u);

  // Within 30 s the same answer comes back without asking the host, on both routes.
  clock_.Advance(29s);
  EXPECT_EQ(My().body, cold);
  routetest::RouteAnswer capability = Capability();
  EXPECT_EQ(capability.status, 503);
  EXPECT_EQ(capability.body, cold);
  EXPECT_EQ(Listings(), 1u);

  // Past it the host is asked again, and it has recovered.
  clock_.Advance(2s);
  routetest::RouteAnswer recovered = My();
  EXPECT_EQ(recovered.status, 200);
  EXPECT_EQ(Listings(), 2u);
}

// The index is built at 0 s and no later rebuild succeeds, so the reported age grows from that
// build and not from the last failure: 90000 ms at 90 s, 121000 at 121 s, 152000 at 152 s. The
// lists and their asOf stay those of the first answer throughout.
TEST_F(CompletionReadRoutesTest, AStaleIndexIsServedWhenItsRefreshFails) {
  SeedThree();
  ASSERT_EQ(My().body, AdminAnswer());
  // A write makes the index stale; the host then fails the rebuild 90 s after the build.
  cache_->Invalidate(up().namespace_());
  clock_.Advance(90s);
  AnswerListing(503, "busy", 1);
  const std::string degraded =
      Diagnostic("app-platform", "degraded", "http-error", 503, "stale", 90'000);
  routetest::RouteAnswer mine = My();
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.HeaderLines(), kJsonHeaders);
  // The last known lists, with the time they were built.
  EXPECT_EQ(mine.body, AdminAnswer(degraded));
  // One listing built the index and the other is the failed rebuild.
  EXPECT_EQ(Listings(), 2u);

  // Within 30 s of the failure the stale index is served as it is, without a diagnostic and
  // without asking the host.
  clock_.Advance(10s);
  EXPECT_EQ(My().body, AdminAnswer());
  // The pause after a failure belongs to the namespace, so the capability keeps to it although
  // my-completions met the failure.
  EXPECT_EQ(Capability().body, std::string(kAvailable) + "\n");
  EXPECT_EQ(Listings(), 2u);

  // The capability reports the same degradation when it is the one that meets the failure.
  clock_.Advance(21s);
  // The clock now stands 31 s past the failure at 90 s, so the next read tries the host again, and
  // this fault makes it fail.
  AnswerListing(500, "busy", 1);
  routetest::RouteAnswer capability = Capability();
  EXPECT_EQ(capability.status, 200);
  EXPECT_EQ(capability.body,
            R"({"diagnostics":)" +
                Diagnostic("app-platform", "degraded", "http-error", 500, "stale", 121'000) +
                R"(,"available":true,"progressRecords":true})"
                "\n");
  EXPECT_EQ(Listings(), 3u);
  // A refusal with an index to fall back on is served stale too.
  clock_.Advance(31s);
  AnswerListing(403, "", 1);
  EXPECT_EQ(My().body, AdminAnswer(Diagnostic("app-platform", "degraded", "authorization-denied",
                                              403, "stale", 152'000)));
}

// A fresh index does not notice new records on its own, so whatever writes a record has to
// invalidate the namespace for the caller to see it on the next read.
TEST_F(CompletionReadRoutesTest, AWriteIsReadAtOnce) {
  SeedRecord("r1", "user:1", "g1", "2031-04-02T10:00:00Z");
  ASSERT_EQ(My().status, 200);
  SeedRecord("r2", "user:1", "g9", "2031-04-03T10:00:00Z");
  // Without an invalidation the fresh index is served.
  EXPECT_EQ(My().body.find(R"("guideId":"g9")"), std::string::npos);
  EXPECT_EQ(Listings(), 1u);
  // Invalidating keeps the old index as a fallback, as the stale test relies on, and makes the
  // next read rebuild it.
  cache_->Invalidate(up().namespace_());
  routetest::RouteAnswer after = My();
  EXPECT_NE(after.body.find(R"("guideId":"g9")"), std::string::npos) << after.body;
  EXPECT_EQ(Listings(), 2u);
}

TEST_F(CompletionReadRoutesTest, ConcurrentColdReadsShareOneListing) {
  SeedThree();
  // A slow host: every caller arrives while the first listing is under way.
  AnswerListing(0, "", 1, 300ms);
  const std::vector<std::string> users = {"admin", "editor", "viewer"};
  std::vector<std::string> tokens;
  tokens.reserve(users.size());
  // Tokens are minted here, before any thread starts, so that minting takes no part in the race.
  for (const std::string& u : users) tokens.push_back(MintIdToken(u));
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes a slot of its own and needs no lock; the vector must
  // not grow while they run.
  std::vector<routetest::RouteAnswer> answers(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      devhost::CallOptions opts;
      opts.user = users[t % users.size()];
      opts.id_token = tokens[t % tokens.size()];
      // Threads 3 and 7 ask for the capability. Of the others, 0 and 6 read as admin, 1 and 4 as
      // editor, 2 and 5 as viewer, so both routes and all three users meet on one cold cache.
      answers[t] = t % 4 == 3 ? Capability(opts) : My(kMy, opts);
    });
  }
  // Joining comes before the checks, so every slot has been written and can be read without a
  // race.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(answers[t].status, 200);
    if (t % 4 == 3) {
      EXPECT_EQ(answers[t].body, std::string(kAvailable) + "\n");
    } else if (t % users.size() == 0) {
      EXPECT_EQ(answers[t].body, AdminAnswer());
    } else {
      // The number in the id follows from the thread's place in the user list: thread 4 reads as
      // editor, and 4 % 3 + 1 gives user:2.
      EXPECT_NE(answers[t].body.find("\"userId\":\"user:" + std::to_string(t % 3 + 1) + "\""),
                std::string::npos);
    }
  }
  // The count holds even if a thread starts late: it either waits for the listing under way or
  // finds the index that listing built.
  EXPECT_EQ(Listings(), 1u);
}

// The rows of the route table, over the process's cache: a namespace of this test's own keeps
// other tests' indexes apart.
class CompletionReadRouteTableTest : public routetest::RouteTest {
 protected:
  void Configure(devhost::UpstreamsOptions& upstreams) override {
    // Static, so the count runs on across the tests of this process, whose fixtures are built
    // anew. The namespaces come out as stacks-my-0, stacks-my-1 and so on; a repeated one would
    // find an index left in the process's cache.
    static std::atomic<int> next{0};
    upstreams.namespace_ = "stacks-my-" + std::to_string(next++);
  }
};

// Goes through Call, and so through the route table and the handle functions, which the other
// tests bypass. It shows that both routes are registered and that they read the same cache.
TEST_F(CompletionReadRouteTableTest, BothRoutesAreServedAndAWriteInvalidatesTheSharedIndex) {
  const std::string list_path = "/apis/" + up().app_group() + "/v1alpha1/namespaces/" +
                                up().namespace_() + "/completionrecords";
  routetest::RouteAnswer empty = Call("GET", kMy);
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"("userId":"user:1","completions":[],"inProgress":[])"),
            std::string::npos)
      << empty.body;
  routetest::RouteAnswer capability = Call("GET", kCapability);
  EXPECT_EQ(capability.status, 200);
  EXPECT_EQ(capability.body, std::string(kAvailable) + "\n");
  // The method is refused before the cache is read, so this adds nothing to the listing count
  // checked next.
  EXPECT_EQ(Call("DELETE", kCapability).status, 405);
  EXPECT_EQ(up().resource_api().RequestsTo("GET", list_path).size(), 1u);

  Seed("completionrecords",
       R"({"apiVersion":")" + up().app_group() +
           R"(/v1alpha1","kind":"CompletionRecord","metadata":{"name":"r1"},)"
           R"("spec":{"userId":"user:1","guideId":"g1","guideSource":"bundled",)"
           R"("completedAt":"2031-04-02T10:00:00Z","completionPercent":100}})");
  // Takes just a namespace, as it acts on the process's cache, the one the routes above have read.
  // Without it the empty index would still be served and g1 would not appear.
  invalidateCompletionIndex(up().namespace_());
  routetest::RouteAnswer after = Call("GET", kMy);
  EXPECT_NE(after.body.find(R"("guideId":"g1")"), std::string::npos) << after.body;
  // The first listing served both routes, and the second is the rebuild after the invalidation.
  EXPECT_EQ(up().resource_api().RequestsTo("GET", list_path).size(), 2u);
}

}  // namespace
}  // namespace plugin
