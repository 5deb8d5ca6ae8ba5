// Runs under ThreadSanitizer.
#include "pkg/plugin/stridewell_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/settings.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using base::Error;

// The resource API's answer for a settings object that was never stored, with `details`
// members after "group" (of the app) and the rest of the object as given.
std::string NotFoundBody(const std::string& details_tail, const std::string& head = {}) {
  // The two arguments are pasted in as raw JSON text. `details_tail` must begin with a comma, as
  // in `,"causes":[]`, and a non-empty `head` must end with one. The group is taken from
  // AppGroup() because isSettingsNotConfigured compares against that same value.
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)" + head +
         R"("message":"stridewellsettings \"default\" not found","reason":"NotFound",)"
         R"("details":{"name":"default","group":")" +
         AppGroup() + R"(","kind":"stridewellsettings")" + details_tail + R"(},"code":404})";
}

TEST(IsSettingsNotConfiguredTest, OnlyTheExactStatusObject) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::string ok = NotFoundBody("");
  // Each copy below differs from the accepted body in one member, so a false result is due to that
  // member alone.
  std::string other_kind = ok;
  other_kind.replace(other_kind.find(R"("kind":"stridewellsettings")"),
                     std::string(R"("kind":"stridewellsettings")").size(),
                     R"("kind":"completionrecords")");
  std::string other_name = ok;
  // 16 is the length of `"name":"default"` with its quotes. The message also contains the word
  // default, but not in this form, so the search finds the member in "details".
  other_name.replace(other_name.find(R"("name":"default")"), 16, R"("name":"second")");
  std::string other_group = ok;
  // The group occurs only in "details", so the first match is the right one.
  other_group.replace(other_group.find(AppGroup()), AppGroup().size(), "other.example");
  std::string code_text = ok;
  // The 10 characters of `"code":404` are replaced by a string value. A code given as text must
  // not pass for the number 404.
  code_text.replace(code_text.find(R"("code":404)"), 10, R"("code":"404")");
  // An empty "causes" list counts as no causes, while a single entry turns the answer to false. In
  // "not upstream" the text is the accepted body, but it is the message of a plain error, so the
  // case fails on the error's type. "other status" carries the accepted body too and fails on 403.
  const Case cases[] = {
      {"never stored", AppPlatformUpstreamError(404, "", "m", ok), true},
      {"empty causes", AppPlatformUpstreamError(404, "", "m", NotFoundBody(R"(,"causes":[])")),
       true},
      {"with causes",
       AppPlatformUpstreamError(
           404, "", "m", NotFoundBody(R"(,"causes":[{"field":"x","reason":"FieldValueInvalid"}])")),
       false},
      {"resource type not served", AppPlatformUpstreamError(404, "", "m", other_kind), false},
      {"other name", AppPlatformUpstreamError(404, "", "m", other_name), false},
      {"other group", AppPlatformUpstreamError(404, "", "m", other_group), false},
      {"code as text", AppPlatformUpstreamError(404, "", "m", code_text), false},
      {"other status", AppPlatformUpstreamError(403, "", "m", ok), false},
      {"no body kept", AppPlatformUpstreamError(404, "", "m"), false},
      {"not json", AppPlatformUpstreamError(404, "", "m", "404 page not found"), false},
      {"not upstream", Error::New(ok), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSettingsNotConfigured(c.err), c.want);
  }
}

// The route in-process: every answer it gives, byte for byte, headers included.
class SettingsRouteTest : public routetest::RouteTest {
 protected:
  static constexpr char kRoute[] = "/stridewell-settings";
  std::string SettingsPath() {
    // The group and namespace come from the fixture's upstream, so the path is the one on which
    // that upstream gets the route's request.
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/stridewellsettings/default";
  }
  // The next read of the settings object gets this answer.
  void AnswerSettingsRead(int status, std::string body, std::string retry_after = {}) {
    // The fault is registered for GET on this one path with a count of 1, matching the single read
    // that a call of the route makes.
    up().resource_api().InjectFault(
        {"GET", SettingsPath()}, 1,
        {.status = status, .body = std::move(body), .retry_after = std::move(retry_after)});
  }
  // The count grows over the whole test, so a test compares either the total or the difference
  // between two readings.
  size_t ResourceReads() { return up().resource_api().RequestsTo("GET", "/apis/").size(); }
};

// The headers every JSON answer of the route carries.
constexpr char kJsonHeaders[] = "Cache-Control: no-store\nContent-Type: application/json\n";

std::string Failure(std::string_view error, std::string_view diagnostics) {
  // `diagnostics` is inserted as it is and must already be JSON. The newline at the end is part of
  // the expected answer, since bodies are compared whole.
  return R"({"error":")" + std::string(error) + R"(","diagnostics":)" + std::string(diagnostics) +
         "}\n";
}
std::string ReadDiagnostic(std::string_view reason, int upstream_status) {
  // The order of the members matters here, because the comparison is made on text and not on
  // parsed JSON.
  std::string d = R"({"stage":"app-platform","resource":"stridewellsettings","operation":"get",)"
                  R"("outcome":"error","reason":")" +
                  std::string(reason) + "\"";
  // A status of 0 leaves the member out. With 500 the text ends in
  // `"upstreamStatus":500,"cacheAgeMs":0}`.
  if (upstream_status != 0) d += R"(,"upstreamStatus":)" + std::to_string(upstream_status);
  return d + R"(,"cacheAgeMs":0})";
}

TEST_F(SettingsRouteTest, UpstreamFailureTable) {
  const std::string big_object = [] {
    std::string s = R"({"spec":")";
    // The opening `{"spec":"` has 9 bytes and the closing `"}` has 2, so 1,048,565 filler
    // characters bring the object to exactly 1,048,576 bytes.
    s.append(1'048'576 - s.size() - 2, 'x');
    return s + R"("})";
  }();
  // A well-formed not-found object, but about "completionrecords". It must not be taken for
  // missing settings, even when the caller asks with "absence=explicit".
  const std::string other_kind_404 =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound",)"
      R"("details":{"group":")" +
      up().app_group() + R"(","kind":"completionrecords","name":"default"},"code":404})";
  // This one names the right group, kind and object, so only the entry in "causes" keeps it from
  // counting as not configured.
  const std::string with_causes_404 =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound",)"
      R"("details":{"group":")" +
      up().app_group() +
      R"(","kind":"stridewellsettings","name":"default","causes":[{"field":"x"}]},"code":404})";
  struct Case {
    const char* name;
    int upstream_status;
    std::string upstream_body;
    std::string retry_after;  // the upstream's "Retry-After"
    const char* query;
    int status;
    std::string body;
  };
  // Statuses 403, 404, 405, 422, 429, 500, 501 and 503 reach the caller unchanged. 401 and 302
  // become 502, as does a 200 whose body is too large or is not JSON; the diagnostic still carries
  // the upstream's own status. Only 404, 405 and 501 give the error
  // "settings-upstream-unavailable".
  const Case cases[] = {
      {"403", 403, R"({"kind":"Status","reason":"Forbidden"})", "", "", 403,
       Failure("app platform read failed", ReadDiagnostic("authorization-denied", 403))},
      {"401", 401, R"({"kind":"Status","reason":"Unauthorized"})", "", "", 502,
       Failure("app platform read failed", ReadDiagnostic("authentication-failed", 401))},
      {"500", 500, "busy", "", "", 500,
       Failure("app platform read failed", ReadDiagnostic("http-error", 500))},
      // The single read keeps no "Retry-After" of the upstream, and passes none on.
      {"503 with Retry-After", 503, "busy", "7", "", 503,
       Failure("app platform read failed", ReadDiagnostic("http-error", 503))},
      {"429", 429, "slow down", "", "", 429,
       Failure("app platform read failed", ReadDiagnostic("http-error", 429))},
      {"302", 302, "", "", "", 502,
       Failure("app platform read failed", ReadDiagnostic("http-error", 302))},
      {"422", 422, R"({"kind":"Status","reason":"Invalid"})", "", "", 422,
       Failure("app platform read failed", ReadDiagnostic("http-error", 422))},
      {"405", 405, "", "", "?absence=explicit", 405,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 405))},
      {"501", 501, "", "", "", 501,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 501))},
      {"404 of another kind", 404, other_kind_404, "", "?absence=explicit", 404,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 404))},
      {"404 with causes", 404, with_causes_404, "", "?absence=explicit", 404,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 404))},
      {"one byte over 1 MiB", 200, big_object + " ", "", "", 502,
       Failure("app platform read failed", ReadDiagnostic("response-too-large", 200))},
      {"not json", 200, "{\"spec\":", "", "", 502,
       Failure("app platform read failed", ReadDiagnostic("invalid-json", 200))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is set up directly before its call, so each row uses its own fault and none is
    // left for the next.
    AnswerSettingsRead(c.upstream_status, c.upstream_body, c.retry_after);
    routetest::RouteAnswer a = Call("GET", std::string(kRoute) + c.query);
    // A failed read is still a normal answer of the route: the call itself reports no error, and
    // the failure shows only in status and body.
    EXPECT_TRUE(a.err.ok()) << a.err.Message();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.HeaderLines(), kJsonHeaders);
    EXPECT_EQ(a.body, c.body);
  }
  // One read per row also means that no failure, not even 429 or 503, is tried again.
  EXPECT_EQ(ResourceReads(), std::size(cases));
  // One result-log line per failed read, except for the resource not being served (405, 501)
  // and the settings object being absent (404).
  EXPECT_EQ(LogEntries("Stridewell proxy operation failed").size(), std::size(cases) - 4);

  // Exactly 1 MiB is accepted as it came.
  AnswerSettingsRead(200, big_object);
  routetest::RouteAnswer at_limit = Call("GET", kRoute);
  // Together with the row that is one byte longer, this fixes the limit on both sides.
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.HeaderLines(), kJsonHeaders);
  // The newline is added to the answer and does not count towards the limit, so the caller
  // receives 1,048,577 bytes.
  EXPECT_EQ(at_limit.body, big_object + "\n");
}

TEST_F(SettingsRouteTest, GateAndReadAnswers) {
  auto without_credential = [](pluginv2::PluginContext& pc) {
    pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata()->erase("accessToken");
    // Changed settings reach a new instance, which has no exchanger without the credential.
    pc.mutable_appinstancesettings()->set_lastupdatedms(pc.appinstancesettings().lastupdatedms() +
                                                        1);
  };
  auto without_namespace = [](pluginv2::PluginContext& pc) { pc.set_namespace_(""); };
  auto without_app_url = [](pluginv2::PluginContext& pc) {
    pc.mutable_norvaleconfig()->erase("QZ_APP_URL");
  };
  auto no_toggle = [](pluginv2::PluginContext& pc) {
    pc.mutable_norvaleconfig()->erase("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE");
  };
  // There is no "upstreamStatus" because these requests end before the resource API is asked. The
  // same diagnostic serves two error texts: "identity-unavailable" for a missing or blank token,
  // and "identity-unverifiable" when the context lacks the namespace or the app URL.
  const std::string identity =
      R"({"stage":"identity","resource":"stridewellsettings","operation":"get",)"
      R"("outcome":"error","reason":"identity-unavailable","cacheAgeMs":0})";
  struct Case {
    const char* name;
    const char* method;
    const char* query;
    devhost::CallOptions opts;
    int status;
    std::string headers;
    std::string body;
    bool read;  // the resource API was asked for the object
  };
  // Builds call options with one change to the defaults, so that a row can state its difference in
  // place.
  auto opts = [](auto edit) {
    devhost::CallOptions o;
    edit(o);
    return o;
  };
  // No settings object is stored yet, so the rows that reach the resource API get its own
  // not-found answer and not an injected one. This is why the object is seeded only after the
  // loop. The answer is "not-configured" only when the query value is exactly "explicit";
  // "implicit" gets the same 404 as no query at all.
  const Case cases[] = {
      {"not configured",
       "GET",
       "?absence=explicit",
       {},
       200,
       kJsonHeaders,
       "{\"state\":\"not-configured\"}\n",
       true},
      {"absent without absence",
       "GET",
       "",
       {},
       404,
       kJsonHeaders,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 404)),
       true},
      {"absence other than explicit",
       "GET",
       "?absence=implicit",
       {},
       404,
       kJsonHeaders,
       Failure("settings-upstream-unavailable", ReadDiagnostic("http-error", 404)),
       true},
      // The method is refused before anything else, even without a caller token.
      {"POST without token", "POST", "", opts([](auto& o) { o.id_token = ""; }), 405,
       "Allow: GET\n" + std::string(kJsonHeaders), "{\"error\":\"method not allowed\"}\n", false},
      {"lower-case get",
       "get",
       "",
       {},
       405,
       "Allow: GET\n" + std::string(kJsonHeaders),
       "{\"error\":\"method not allowed\"}\n",
       false},
      {"no token", "GET", "", opts([](auto& o) { o.id_token = ""; }), 403, kJsonHeaders,
       Failure("identity-unavailable", identity), false},
      {"white space token", "GET", "", opts([](auto& o) { o.id_token = " \t "; }), 403,
       kJsonHeaders, Failure("identity-unavailable", identity), false},
      {"no namespace", "GET", "", opts([&](auto& o) { o.edit_context = without_namespace; }), 403,
       kJsonHeaders, Failure("identity-unverifiable", identity), false},
      {"no app URL", "GET", "", opts([&](auto& o) { o.edit_context = without_app_url; }), 403,
       kJsonHeaders, Failure("identity-unverifiable", identity), false},
      {"no credential", "GET", "", opts([&](auto& o) { o.edit_context = without_credential; }), 503,
       kJsonHeaders,
       Failure("app platform proxy unavailable",
               R"({"stage":"configuration","resource":"stridewellsettings","operation":"get",)"
               R"("outcome":"error","reason":"proxy-unavailable","cacheAgeMs":0})"),
       false},
      // The settings route tests no feature toggle.
      {"toggle off", "GET", "?absence=explicit", opts([&](auto& o) { o.edit_context = no_toggle; }),
       200, kJsonHeaders, "{\"state\":\"not-configured\"}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not every row leads to a read, so the count is compared before and after each call.
    const size_t reads_before = ResourceReads();
    routetest::RouteAnswer a = Call(c.method, std::string(kRoute) + c.query, {}, c.opts);
    EXPECT_TRUE(a.err.ok()) << a.err.Message();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.HeaderLines(), c.headers);
    EXPECT_EQ(a.body, c.body);
    // For a refused request this proves that the resource API was not contacted at all.
    EXPECT_EQ(ResourceReads(), reads_before + (c.read ? 1 : 0));
  }

  // The uneven spacing, the markup characters and the large number each test one part of the
  // re-encoding. 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807,
  // and a double would round it.
  Seed("stridewellsettings",
       R"({"apiVersion":")" + up().app_group() +
           R"(/v1alpha1","kind":"StridewellSettings","metadata":{"name":"default"},)"
           R"("spec":{"welcome" : "<b>hi</b>", "limit": 12345678901234567890}})");
  // For an object that exists, the "absence" query makes no difference to the answer.
  routetest::RouteAnswer stored = Call("GET", std::string(kRoute) + "?absence=explicit");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.HeaderLines(), kJsonHeaders);
  // Compacted, with the writer's escapes, and big numbers kept exactly.
  const std::optional<base::Json> want = Stored("stridewellsettings", "default");
  // The assertion is fatal because `want` is dereferenced next.
  ASSERT_TRUE(want.has_value());
  std::string want_body = want->Encode();
  // The expected text is checked first. Otherwise the comparison below could succeed with the
  // number rounded on both sides.
  EXPECT_NE(want_body.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(stored.body, want_body + "\n");
  EXPECT_NE(stored.body.find(R"("welcome":"\u003cb\u003ehi\u003c/b\u003e")"), std::string::npos);
}

// Many callers at once share one instance: its verifier cache, the exchanger's token cache
// and the clients' once-only lines.
TEST_F(SettingsRouteTest, ConcurrentReadsOfOneInstance) {
  Seed("stridewellsettings",
       R"({"apiVersion":")" + up().app_group() +
           R"(/v1alpha1","kind":"StridewellSettings","metadata":{"name":"default"},"spec":{}})");
  // The expected body is computed before the threads start, so nothing but the calls themselves
  // runs at the same time.
  const std::string want = Stored("stridewellsettings", "default")->Encode() + "\n";
  std::vector<std::string> tokens;
  // The tokens are made in advance and only read by the threads, so they need no lock.
  for (const char* user : {"admin", "editor", "viewer"}) tokens.push_back(MintIdToken(user));
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 5;
  // The outer vector gets its full size here and is not resized later. Each thread appends only to
  // the list at its own index, so the lists can be filled without a lock.
  std::vector<std::vector<routetest::RouteAnswer>> answers(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Everything else is captured
    // by reference and must outlive the threads, which the join below ensures.
    threads.emplace_back([&, t] {
      devhost::CallOptions opts;
      opts.user = t % 2 == 0 ? "admin" : "editor";
      // User and token are chosen separately, by t % 2 and t % 3, so the six threads cover all six
      // pairs. Thread 2, for example, calls as "admin" with the token of "viewer".
      opts.id_token = tokens[t % tokens.size()];
      for (int i = 0; i < kCallsEach; ++i) answers[t].push_back(Call("GET", kRoute, {}, opts));
    });
  }
  // The answers may be read only after the joins, which also order the threads' writes before the
  // checks.
  for (std::thread& t : threads) t.join();
  for (const auto& list : answers) {
    for (const routetest::RouteAnswer& a : list) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, want);
    }
  }
  // Six threads with five calls each give 30 reads: the settings object is fetched anew for every
  // call, and concurrent reads are not merged.
  EXPECT_EQ(ResourceReads(), static_cast<size_t>(kThreads * kCallsEach));
}

}  // namespace
}  // namespace plugin
