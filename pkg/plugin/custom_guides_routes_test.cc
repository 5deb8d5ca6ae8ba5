// The three custom-guide routes in-process over the host emulator: every answer byte for byte,
// headers included, and the requests the resource API saw.
#include "pkg/plugin/custom_guides_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

constexpr char kRepository[] = "/custom-guide-repository";
constexpr char kJsonHeaders[] = "Content-Type: application/json\n";
// The list and single reads forbid storing the answer; the repository answers and the refusal of a
// bad name carry the shorter set above.
constexpr char kReadHeaders[] = "Cache-Control: no-store\nContent-Type: application/json\n";
// The repository route refuses a wrong method with plain text, while the other two routes do so in
// JSON.
constexpr char kPlainHeaders[] =
    "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";

// Spells out the diagnostic as text, so a change in member order fails the tests. With upstream 0
// the "upstreamStatus" member is left out, as for failures before any list request; with 404 it
// stands between "reason" and "cacheAgeMs".
std::string ListDiagnostic(std::string_view stage, std::string_view reason, int upstream = 0) {
  std::string d = R"({"stage":")" + std::string(stage) +
                  R"(","resource":"interactiveguides","operation":"list","outcome":"error",)"
                  R"("reason":")" +
                  std::string(reason) + "\"";
  if (upstream != 0) d += R"(,"upstreamStatus":)" + std::to_string(upstream);
  return d + R"(,"cacheAgeMs":0})";
}
// The full body of a 200 without a catalogue: the guides are an empty array and there is no
// "asOf". The newline belongs to the answer.
std::string Unavailable(std::string_view reason, std::string_view diagnostic) {
  return R"({"diagnostics":)" + std::string(diagnostic) +
         R"(,"capability":{"available":false,"reason":")" + std::string(reason) +
         R"("},"guides":[]})" + "\n";
}
// Here "diagnostics" comes before "error"; the failures of the plain list have them the other way
// round.
std::string RetryLater(std::string_view diagnostic) {
  return R"({"diagnostics":)" + std::string(diagnostic) +
         R"(,"error":"custom-guide-repository-unavailable"})" + "\n";
}

// Adds to the shared route fixture what these tests need: the path of the guides, a way to store
// one, a way to fake the list answer and a look at the requests made. Requests and log lines add
// up over a test, so tables compare against a count taken before each call.
class CustomGuideRoutesTest : public routetest::RouteTest {
 protected:
  std::string GuidesPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/interactiveguides";
  }
  // The empty method does not narrow the choice and "/apis/" stands for all paths below it, so
  // single reads count as well as lists.
  std::vector<devhost::RecordedRequest> ResourceRequests() {
    return up().resource_api().RequestsTo("", "/apis/");
  }
  // The name is that of the stored object, which the single read asks for; the id inside the spec
  // is what the catalogue shows. The spec is spliced in as JSON text, so it must be a complete
  // value.
  void SeedGuide(const std::string& name, const std::string& spec) {
    Seed("interactiveguides", R"({"apiVersion":")" + up().app_group() +
                                  R"(/v1alpha1","kind":"InteractiveGuide","metadata":{"name":")" +
                                  name + R"("},"spec":)" + spec + "}");
  }
  // The next `count` lists of the catalogue get this answer.
  void AnswerList(int status, std::string body, int count = 1, std::string retry_after = {}) {
    up().resource_api().InjectFault(
        {"GET", GuidesPath()}, count,
        {.status = status, .body = std::move(body), .retry_after = std::move(retry_after)});
  }
  // The "asOf" of a catalogue answer taken out (checked to be whole seconds in UTC).
  static std::string WithoutAsOf(const std::string& body) {
    // The pattern takes in the closing brace, so it matches only when "asOf" is the last member of
    // an object; the replacement puts the brace back.
    static const std::regex as_of(R"(,"asOf":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
    std::string out = std::regex_replace(body, as_of, "}");
    // An unchanged text means that nothing matched, so a missing time or one with fractions of a
    // second fails here.
    EXPECT_NE(out, body) << "no asOf in " << body;
    return out;
  }
};

TEST_F(CustomGuideRoutesTest, RepositoryFailureTable) {
  // Changes the plugin context for one call, so a row can take away a single thing, such as the
  // namespace, and leave the rest of the setup alone.
  auto edit = [](std::function<void(pluginv2::PluginContext&)> f) {
    devhost::CallOptions o;
    o.edit_context = std::move(f);
    return o;
  };
  auto no_token = [] {
    devhost::CallOptions o;
    o.id_token = "";
    return o;
  }();
  auto no_subject = [] {
    devhost::CallOptions o;
    o.token_options.subject = "";
    return o;
  }();
  // Neither of the two has an upstream status, since these refusals come before the resource API
  // is asked.
  const std::string identity = ListDiagnostic("identity", "identity-unavailable");
  const std::string configuration = ListDiagnostic("configuration", "proxy-unavailable");
  struct Case {
    const char* name;
    const char* method;
    devhost::CallOptions opts;
    int upstream_status;  // 0: the list is not answered by a fault
    std::string upstream_body;
    std::string retry_after;
    int status;
    std::string headers;
    std::string body;
    bool listed;      // the resource API was asked for the catalogue
    const char* log;  // the route's own Info line, if any
  };
  // The rows follow the order of the checks in the handler. A POST without a token is still a 405,
  // so the method comes before the identity. Of the upstream answers, 401, 403, 404 and 422 are
  // final and give a 200 with a reason; 302, 408, 429, 500 and unreadable JSON may pass and give a
  // 503.
  const Case cases[] = {
      {"POST", "POST", {}, 0, "", "", 405, kPlainHeaders, "Method not allowed\n", false, nullptr},
      {"POST without a token", "POST", no_token, 0, "", "", 405, kPlainHeaders,
       "Method not allowed\n", false, nullptr},
      {"no token", "GET", no_token, 0, "", "", 200, kJsonHeaders,
       Unavailable("identity-unavailable", identity), false, nullptr},
      {"a token without a subject", "GET", no_subject, 0, "", "", 200, kJsonHeaders,
       Unavailable("identity-unavailable", identity), false, nullptr},
      {"no namespace", "GET", edit([](auto& pc) { pc.set_namespace_(""); }), 0, "", "", 200,
       kJsonHeaders, Unavailable("identity-unverifiable", identity), false, nullptr},
      {"toggle off", "GET", edit([](auto& pc) {
         pc.mutable_norvaleconfig()->erase("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE");
       }),
       0, "", "", 200, kJsonHeaders, Unavailable("feature-toggle-disabled", configuration), false,
       nullptr},
      {"no credential", "GET", edit([](auto& pc) {
         pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata()->erase("accessToken");
         pc.mutable_appinstancesettings()->set_lastupdatedms(
             pc.appinstancesettings().lastupdatedms() + 1);
       }),
       0, "", "", 200, kJsonHeaders, Unavailable("obo-unavailable", configuration), false, nullptr},
      {"404",
       "GET",
       {},
       404,
       R"({"kind":"Status"})",
       "",
       200,
       kJsonHeaders,
       Unavailable("upstream-404", ListDiagnostic("app-platform", "http-error", 404)),
       true,
       "custom guide catalogue unavailable (terminal)"},
      {"403",
       "GET",
       {},
       403,
       "",
       "",
       200,
       kJsonHeaders,
       Unavailable("upstream-403", ListDiagnostic("app-platform", "authorization-denied", 403)),
       true,
       "custom guide catalogue unavailable (terminal)"},
      {"401",
       "GET",
       {},
       401,
       "",
       "",
       200,
       kJsonHeaders,
       Unavailable("upstream-401", ListDiagnostic("app-platform", "authentication-failed", 401)),
       true,
       "custom guide catalogue unavailable (terminal)"},
      {"422",
       "GET",
       {},
       422,
       "",
       "",
       200,
       kJsonHeaders,
       Unavailable("upstream-422", ListDiagnostic("app-platform", "http-error", 422)),
       true,
       "custom guide catalogue unavailable (terminal)"},
      {"500",
       "GET",
       {},
       500,
       "busy",
       "",
       503,
       "Content-Type: application/json\nRetry-After: 30\n",
       RetryLater(ListDiagnostic("app-platform", "http-error", 500)),
       true,
       "custom guide catalogue unavailable (transient)"},
      // The route asks for 30 seconds whatever the upstream asked for.
      {"429 with Retry-After",
       "GET",
       {},
       429,
       "",
       "7",
       503,
       "Content-Type: application/json\nRetry-After: 30\n",
       RetryLater(ListDiagnostic("app-platform", "http-error", 429)),
       true,
       "custom guide catalogue unavailable (transient)"},
      {"408",
       "GET",
       {},
       408,
       "",
       "",
       503,
       "Content-Type: application/json\nRetry-After: 30\n",
       RetryLater(ListDiagnostic("app-platform", "http-error", 408)),
       true,
       "custom guide catalogue unavailable (transient)"},
      {"302",
       "GET",
       {},
       302,
       "",
       "",
       503,
       "Content-Type: application/json\nRetry-After: 30\n",
       RetryLater(ListDiagnostic("app-platform", "http-error", 302)),
       true,
       "custom guide catalogue unavailable (transient)"},
      {"not JSON",
       "GET",
       {},
       200,
       "{\"items\":[",
       "",
       503,
       "Content-Type: application/json\nRetry-After: 30\n",
       RetryLater(ListDiagnostic("app-platform", "invalid-json", 200)),
       true,
       "custom guide catalogue unavailable (transient)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is good for one request, and rows that never reach the list must not set one, or
    // it would be left for a later row.
    if (c.upstream_status != 0) AnswerList(c.upstream_status, c.upstream_body, 1, c.retry_after);
    const size_t before = ResourceRequests().size();
    // Several rows expect the same log line, so each must count how many were there already.
    const size_t logged_before = c.log ? LogEntries(c.log).size() : 0;
    routetest::RouteAnswer a = Call(c.method, kRepository, {}, c.opts);
    // This is the outcome of the call itself; an error answer such as 503 is still a call that
    // worked.
    EXPECT_TRUE(a.err.ok()) << a.err.Message();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.HeaderLines(), c.headers);
    EXPECT_EQ(a.body, c.body);
    // Exactly one more request also shows that the list is not retried, even after a 500 or a 429.
    EXPECT_EQ(ResourceRequests().size(), before + (c.listed ? 1 : 0));
    if (c.log != nullptr) {
      std::vector<base::Json> lines = LogEntries(c.log);
      // Must hold before back() is used, which needs at least one line.
      ASSERT_EQ(lines.size(), logged_before + 1);
      EXPECT_EQ(lines.back().StringAt("@level"), "info");
      EXPECT_EQ(lines.back().StringAt("namespace"), up().namespace_());
      // The classification's reason, before the diagnostic names 401 and 403.
      EXPECT_EQ(lines.back().StringAt("reason"),
                c.upstream_status == 200 ? "invalid-json" : "http-error");
    }
  }
}

TEST_F(CustomGuideRoutesTest, FailedTokenExchangeMayPass) {
  // Refused, so not retried.
  up().auth().InjectFault({"POST", "/v1/sign-access-token"}, 1, {.status = 400, .body = "down"});
  // With the token exchange failing, the caller's identity and the configuration are still in
  // order, so this takes the 503 path and not the 200 with a reason.
  routetest::RouteAnswer a = Call("GET", kRepository);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Retry-After"), "30");
  // The 400 came from the token exchange and not from the resource API, so no upstream status is
  // given.
  EXPECT_EQ(a.body, RetryLater(ListDiagnostic("token-exchange", "token-exchange-failed")));
  // Without an access token the list must not be tried at all.
  EXPECT_TRUE(ResourceRequests().empty());
}

// The catalogue as the front end gets it: every status, listing order, entries normalised, and
// malformed parts dropped with their warnings.
TEST_F(CustomGuideRoutesTest, RepositoryServesTheNormalisedCatalogue) {
  // The prefixes a to e fix the listing order, which differs from nothing in the ids; each seed
  // after this one lacks or spoils one part.
  SeedGuide("a-path",
            R"({"id":"basics","status":"published","title":"Basics","manifest":{"type":"path",)"
            R"("milestones":["explore-logs","first-dashboard"],"tracks":[{"trackId":"core",)"
            R"("label":"Core","guides":["explore-logs"]}],"stats":{"version":0,"blockCount":4,)"
            R"("sectionCount":2,"completableBlockCount":3,"finalCompletablePosition":3}}})");
  SeedGuide("b-draft", R"({"id":"draft-1","status":"draft","title":7})");
  // Without an id the item is left out silently, so it appears neither in the body nor among the
  // expected warnings.
  SeedGuide("c-no-id", R"({"title":"nobody"})");
  SeedGuide("d-bad-milestones",
            R"({"id":"journey-1","manifest":{"type":"journey","milestones":"x","category":"c"}})");
  SeedGuide("e-bad-stats", R"({"id":"stats-1","manifest":{"type":"guide","stats":{"version":1}}})");

  routetest::RouteAnswer a = Call("GET", kRepository);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.HeaderLines(), kJsonHeaders);
  // Three seeds lose only their bad part: "draft-1" its title, "journey-1" its milestones and
  // "stats-1" its incomplete stats.
  EXPECT_EQ(WithoutAsOf(a.body),
            R"({"capability":{"available":true},"guides":[)"
            R"({"id":"basics","title":"Basics","status":"published","manifest":{"type":"path",)"
            R"("milestones":["explore-logs","first-dashboard"],"tracks":[{"trackId":"core",)"
            R"("label":"Core","guides":["explore-logs"]}],"stats":{"version":0,"blockCount":4,)"
            R"("sectionCount":2,"completableBlockCount":3,"finalCompletablePosition":3}}},)"
            R"({"id":"draft-1","status":"draft"},)"
            R"({"id":"journey-1","manifest":{"type":"journey","category":"c"}},)"
            R"({"id":"stats-1","manifest":{"type":"guide"}}]})"
            "\n");

  struct Warning {
    const char* message;
    const char* id;
    const char* error;  // null: no "error" key
  };
  // One warning for each spoiled seed, in listing order. The stats warning has no error text, so
  // its key must be absent and not empty.
  const Warning want[] = {
      {"custom guide repository: spec did not fully decode", "draft-1",
       "title: expected a string, got a number"},
      {"custom guide repository: manifest field did not decode", "journey-1",
       "milestones: expected an array of strings, got a string"},
      {"custom guide repository: incomplete manifest stats dropped", "stats-1", nullptr},
  };
  std::vector<base::Json> got;
  for (base::Json& j : LogEntries()) {
    // Other log lines, such as the one about the served catalogue, are left out by their prefix.
    if (j.StringAt("@message").starts_with("custom guide repository:")) got.push_back(j);
  }
  // The loop indexes both lists with one counter, so a different length has to stop the test
  // first.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].message);
    EXPECT_EQ(got[i].StringAt("@message"), want[i].message);
    EXPECT_EQ(got[i].StringAt("@level"), "warn");
    EXPECT_EQ(got[i].StringAt("namespace"), up().namespace_());
    EXPECT_EQ(got[i].StringAt("id"), want[i].id);
    // Compares presence with presence, which catches an "error" key that is there but empty.
    EXPECT_EQ(got[i].Find("error") != nullptr, want[i].error != nullptr);
    if (want[i].error != nullptr) {
      EXPECT_EQ(got[i].StringAt("error"), want[i].error);
    }
  }
  std::vector<base::Json> served = LogEntries("custom guide catalogue served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].StringAt("@level"), "debug");
  EXPECT_EQ(served[0].Find("pages")->text(), "1");
  // Five guides are stored and four are served, as the count is taken after the one without an id
  // has dropped out.
  EXPECT_EQ(served[0].Find("guides")->text(), "4");

  // An empty catalogue still has its "guides".
  store().Clear();
  // An empty catalogue is a success and not an unavailable one: the capability stays true and the
  // time is still given.
  EXPECT_EQ(WithoutAsOf(Call("GET", kRepository).body),
            R"({"capability":{"available":true},"guides":[]})"
            "\n");
}

TEST_F(CustomGuideRoutesTest, RepositoryPagesAndCapsItsWarnings) {
  // 1,012 guides make three pages of 500; twelve of them have a title that is not a text.
  for (int i = 0; i < 1012; ++i) {
    char name[16];
    // Four digits with leading zeros make the order by name the order by number, which the checks
    // of the first and last id rely on.
    std::snprintf(name, sizeof name, "g%04d", i);
    // The numbers 0 to 11 get the bad title, so all twelve warnings arise on the first page, two
    // more than are logged.
    SeedGuide(name, i < 12 ? R"({"id":")" + std::string(name) + R"(","title":1})"
                           : R"({"id":")" + std::string(name) + R"("})");
  }
  routetest::RouteAnswer a = Call("GET", kRepository);
  EXPECT_EQ(a.status, 200);
  base::Result<base::Json> body = base::ParseJson(a.body);
  ASSERT_TRUE(body.ok());
  const base::Json* guides = body->Find("guides");
  ASSERT_TRUE(guides != nullptr);
  // A bad title costs only the title, so the twelve guides are still counted here.
  ASSERT_EQ(guides->items().size(), 1012u);
  EXPECT_EQ(guides->items().front().StringAt("id"), "g0000");
  EXPECT_EQ(guides->items().back().StringAt("id"), "g1011");

  const std::vector<devhost::RecordedRequest> lists =
      up().resource_api().RequestsTo("GET", GuidesPath());
  // 500 and 500 and 12 guides: the first request has only the limit, and the later ones carry the
  // continue token.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].query, "limit=500");
  EXPECT_NE(lists[1].query.find("continue="), std::string::npos);

  EXPECT_EQ(LogEntries("custom guide repository: spec did not fully decode").size(), 10u);
  std::vector<base::Json> suppressed =
      LogEntries("custom guide repository: further decode warnings suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  // The closing line gives the full number of warnings, 12, beside the 10 that were written out.
  EXPECT_EQ(suppressed[0].Find("warnings")->text(), "12");
  EXPECT_EQ(suppressed[0].Find("logged")->text(), "10");
  EXPECT_EQ(LogEntries("custom guide catalogue served")[0].Find("pages")->text(), "3");
  // The catalogue was read to its end, so nothing may claim that it was cut short.
  EXPECT_TRUE(LogEntries("custom guide catalogue LIST truncated at aggregate budget").empty());

  // A second request counts its own warnings from zero.
  Call("GET", kRepository);
  // The log still holds the first request's ten lines, so 20 means that the second request wrote
  // ten again.
  EXPECT_EQ(LogEntries("custom guide repository: spec did not fully decode").size(), 20u);
}

TEST_F(CustomGuideRoutesTest, RepositoryStopsOnARepeatedContinueToken) {
  // Every page of this upstream points back at itself.
  const std::string looping =
      R"({"metadata":{"continue":"again"},"items":[{"metadata":{"name":"a"},"spec":{"id":"a"}}]})";
  // Three answers are prepared although two are expected, so a drain that failed to stop would get
  // the same page again and show up in the request count.
  AnswerList(200, looping, 3);
  routetest::RouteAnswer a = Call("GET", kRepository);
  EXPECT_EQ(a.status, 200);
  // The guide appears twice because both pages are kept and entries are not compared with each
  // other.
  EXPECT_EQ(WithoutAsOf(a.body),
            R"({"capability":{"available":true},"guides":[{"id":"a"},{"id":"a"}]})"
            "\n");
  const std::vector<devhost::RecordedRequest> lists =
      up().resource_api().RequestsTo("GET", GuidesPath());
  // The first page hands out "again", the second request uses it and gets "again" back, and there
  // the drain ends. The answer is still a 200 with what was read.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].query, "continue=again&limit=500");
  std::vector<base::Json> warned =
      LogEntries("custom guide catalogue LIST truncated at aggregate budget");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].StringAt("@level"), "warn");
  EXPECT_EQ(warned[0].Find("pages")->text(), "2");
  // The limit on entries is part of this warning whatever ended the drain; two entries are far
  // below it, and "cause" tells the real reason.
  EXPECT_EQ(warned[0].Find("maxTotalEntries")->text(), "50000");
  EXPECT_EQ(warned[0].StringAt("cause"), "repeated-continue-token");
  // The third prepared answer was never used and is taken away here.
  up().resource_api().ClearFaults();
}

TEST_F(CustomGuideRoutesTest, GuideNamesAreCheckedBeforeAnythingElse) {
  SeedGuide("my-guide", R"({"id":"my-guide","title":"Mine"})");
  devhost::CallOptions no_token;
  no_token.id_token = "";
  struct Case {
    const char* name;
    const char* method;
    std::string query;
    devhost::CallOptions opts;
  };
  // The percent sequences are decoded before the check, so "a%2Fb" is judged as "a/b" and "a%25b"
  // as "a%b". The last two rows would be a 405 and a 403 if the name were not checked first.
  const Case refused[] = {
      {"no name", "GET", "", {}},
      {"empty", "GET", "?name=", {}},
      {"dot", "GET", "?name=.", {}},
      {"dot dot", "GET", "?name=..", {}},
      {"slash", "GET", "?name=a%2Fb", {}},
      {"backslash", "GET", "?name=a%5Cb", {}},
      {"percent", "GET", "?name=a%25b", {}},
      {"tab", "GET", "?name=a%09b", {}},
      {"DEL", "GET", "?name=a%7Fb", {}},
      {"U+0085", "GET", "?name=a%C2%85b", {}},
      {"U+009F", "GET", "?name=%C2%9F", {}},
      {"the first value counts", "GET", "?name=..&name=my-guide", {}},
      {"before the method", "DELETE", "?name=..", {}},
      {"before the identity", "GET", "?name=a/b", no_token},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    routetest::RouteAnswer a = Call(c.method, "/custom-guide" + c.query, {}, c.opts);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.HeaderLines(), kJsonHeaders);
    EXPECT_EQ(a.body, "{\"error\":\"invalid guide name\"}\n");
  }
  // No row may have caused a read, and none may have asked for an access token either.
  EXPECT_TRUE(ResourceRequests().empty());
  EXPECT_TRUE(up().auth().Requests().empty());

  const std::string stored = Stored("interactiveguides", "my-guide")->Encode() + "\n";
  // The second name would be refused by itself, so the 200 shows that only the first one is looked
  // at.
  routetest::RouteAnswer mine = Call("GET", "/custom-guide?name=my-guide&name=..");
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.HeaderLines(), kReadHeaders);
  // The stored object comes back byte for byte, with just the newline of the answer added.
  EXPECT_EQ(mine.body, stored);
  // Judged by code point: the bytes of "ā" include 0x81, which is not a control character.
  // (The store holds no such name; the read reaching it is what counts.)
  routetest::RouteAnswer macron = Call("GET", "/custom-guide?name=%C4%81-guide");
  // The 404 comes from the resource API, which shows that the name passed the check; a refused one
  // would be a 400.
  EXPECT_EQ(macron.status, 404);
  ASSERT_EQ(ResourceRequests().size(), 2u);
  // C4 81 is U+0101. The request records the two bytes in decoded form, and the hyphen ends the
  // hex escape in this literal.
  EXPECT_EQ(ResourceRequests().back().path, GuidesPath() + "/\xC4\x81-guide");

  routetest::RouteAnswer absent = Call("GET", "/custom-guide?name=nobody");
  EXPECT_EQ(absent.status, 404);
  // The operation is "get" here, where the list routes say "list".
  EXPECT_EQ(absent.body,
            R"({"error":"app platform read failed","diagnostics":{"stage":"app-platform",)"
            R"("resource":"interactiveguides","operation":"get","outcome":"error",)"
            R"("reason":"http-error","upstreamStatus":404,"cacheAgeMs":0}})"
            "\n");
  // The name is valid this time, so the request gets as far as the method check.
  routetest::RouteAnswer post = Call("POST", "/custom-guide?name=my-guide");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET");
  EXPECT_EQ(ResourceRequests().size(), 3u);  // the refused method read nothing
}

TEST_F(CustomGuideRoutesTest, GuideIsReadUpToEightMiB) {
  const std::string path = GuidesPath() + "/big";
  std::string big = R"({"spec":")";
  // The opening is 9 bytes long and 2 are kept for the closing quote and brace, so the body is
  // exactly 8,388,608 bytes, the limit of kCustomGuideReadBytes.
  big.append(8'388'608 - big.size() - 2, 'x');
  big += R"("})";
  up().resource_api().InjectFault({"GET", path}, 1, {.status = 200, .body = big});
  EXPECT_EQ(Call("GET", "/custom-guide?name=big").status, 200);
  // One space after the object leaves valid JSON that is a single byte too long, so only the size
  // can be the cause of the refusal.
  up().resource_api().InjectFault({"GET", path}, 1, {.status = 200, .body = big + " "});
  routetest::RouteAnswer over = Call("GET", "/custom-guide?name=big");
  // The upstream answered 200, so the 502 is the route's own verdict on a body that it will not
  // pass on.
  EXPECT_EQ(over.status, 502);
  EXPECT_NE(over.body.find(R"("reason":"response-too-large")"), std::string::npos);
}

TEST_F(CustomGuideRoutesTest, ListAnswersTheStoredObjects) {
  // Stored as b and then a, while the answer has a first: the order is that of the names.
  SeedGuide("b", R"({"id":"b","title":"<B>"})");
  // This number is too large for a signed 64-bit integer and a double could not hold it exactly,
  // so it survives only if the item is passed on as text.
  SeedGuide("a", R"({"id":"a","n":12345678901234567890})");
  routetest::RouteAnswer a = Call("GET", "/custom-guides");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.HeaderLines(), kReadHeaders);
  EXPECT_EQ(a.body, R"({"items":[)" + Stored("interactiveguides", "a")->Encode() + "," +
                        Stored("interactiveguides", "b")->Encode() + "]}\n");
  const std::vector<devhost::RecordedRequest> lists =
      up().resource_api().RequestsTo("GET", GuidesPath());
  ASSERT_EQ(lists.size(), 1u);
  // The plain list asks for pages of 100, the catalogue for pages of 500.
  EXPECT_EQ(lists[0].query, "limit=100");

  store().Clear();
  EXPECT_EQ(Call("GET", "/custom-guides").body, "{\"items\":[]}\n");
}

TEST_F(CustomGuideRoutesTest, ListFailureTable) {
  devhost::CallOptions no_token;
  no_token.id_token = "";
  struct Case {
    const char* name;
    const char* method;
    devhost::CallOptions opts;
    int upstream_status;
    std::string upstream_body;
    int status;
    std::string headers;
    std::string body;
  };
  // Puts "error" before "diagnostics", which is the order of the read routes.
  const auto failed = [](std::string_view reason, int upstream) {
    return R"({"error":"app platform read failed","diagnostics":)" +
           ListDiagnostic("app-platform", reason, upstream) + "}\n";
  };
  // The same upstream answers as in the repository table, with other results: 403, 404 and 500
  // keep their status, while 401, 302 and unreadable JSON become 502. A missing token is a 403
  // here, not a 200 with a reason.
  const Case cases[] = {
      {"POST",
       "POST",
       {},
       0,
       "",
       405,
       "Allow: GET\n" + std::string(kReadHeaders),
       "{\"error\":\"method not allowed\"}\n"},
      {"no token", "GET", no_token, 0, "", 403, kReadHeaders,
       R"({"error":"identity-unavailable","diagnostics":)" +
           ListDiagnostic("identity", "identity-unavailable") + "}\n"},
      {"500", "GET", {}, 500, "busy", 500, kReadHeaders, failed("http-error", 500)},
      {"404", "GET", {}, 404, "", 404, kReadHeaders, failed("http-error", 404)},
      {"403", "GET", {}, 403, "", 403, kReadHeaders, failed("authorization-denied", 403)},
      {"401", "GET", {}, 401, "", 502, kReadHeaders, failed("authentication-failed", 401)},
      {"302", "GET", {}, 302, "", 502, kReadHeaders, failed("http-error", 302)},
      {"not JSON", "GET", {}, 200, "[", 502, kReadHeaders, failed("invalid-json", 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with status 0 are refused by the gate before any list, so they get no prepared answer.
    if (c.upstream_status != 0) AnswerList(c.upstream_status, c.upstream_body);
    const size_t before = ResourceRequests().size();
    routetest::RouteAnswer a = Call(c.method, "/custom-guides", {}, c.opts);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.HeaderLines(), c.headers);
    EXPECT_EQ(a.body, c.body);
    // The status doubles as the sign that a list was expected: one request when it is set, none
    // when it is 0.
    EXPECT_EQ(ResourceRequests().size(), before + (c.upstream_status != 0 ? 1 : 0));
  }
}

}  // namespace
}  // namespace plugin
