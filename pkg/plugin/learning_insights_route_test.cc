/*
 * Runs the learning-insights handler against a test host and pins its statuses, exact JSON,
 * warnings and log counts. A test seeds completion and assignment records, may put faults on the
 * upstream listings or replace parts of deps_, and then calls Read, which runs the handler over
 * what deps_ holds at that moment. Body and Warnings take the answer apart. Seeds stay for the
 * whole test and injected faults are used up request by request, so the order of Seed, InjectFault
 * and Read decides what a second Read sees.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_tree.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/assignment_testing.h"
#include "pkg/plugin/learning_insights.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using assignmenttest::AssignmentObject;
using assignmenttest::CompletionObject;
using base::Json;

constexpr char kRoute[] = "/learning-insights";
// January 2030, with its first instant inside the period and its last one outside: c1 and c2 of
// the aggregation test sit on these two edges.
constexpr char kPeriod[] = "?from=2030-01-01T00:00:00Z&to=2030-02-01T00:00:00Z";

// GoogleTest builds a new fixture for each test, so a backend, budget or source list put into
// deps_ does not carry over to the next one.
class LearningInsightsRouteTest : public routetest::RouteTest {
 protected:
  // The handler is called directly, because only so can a test hand in its own deps_. The lambda
  // reaches deps_ through `this`, so a change made between two calls of Read takes effect on the
  // second.
  routetest::RouteAnswer Read(std::string_view query = kPeriod,
                              const devhost::CallOptions& opts = {},
                              std::string_view method = "GET") {
    return CallHandler(
        [this](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request& r) {
          serveLearningInsights(deps_, app, w, r);
        },
        method, std::string(kRoute) + std::string(query), {}, opts);
  }
  // A body that does not parse fails the test but does not end it: the ASSERT macros need a
  // function returning void, so an empty Json goes back to the caller instead.
  static Json Body(const routetest::RouteAnswer& a) {
    base::Result<Json> j = base::ParseJson(a.body);
    EXPECT_TRUE(j.ok()) << a.body;
    return j.ok() ? *j : Json();
  }
  // The body must have the warnings key, as the result of Find is dereferenced without a check.
  // Order is kept, so comparisons also pin the order in which the route adds its warnings.
  static std::vector<std::string> Warnings(const Json& body) {
    std::vector<std::string> out;
    for (const Json& w : body.Find("warnings")->items()) out.push_back(w.text());
    return out;
  }
  // InjectFault matches on the request path, so this has to be the very path the route lists; with
  // another one the fault would stay unused and the real listing would answer.
  std::string Collection(std::string_view resource) {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() + "/" +
           std::string(resource);
  }

  // The 750 ms show that asOf keeps fractions of a second: the aggregation test expects
  // 17:46:40.75Z.
  base::FakeClock clock_{base::SystemTime(1'900'000'000s) + 750ms};  // 2030-03-17T17:46:40.75Z
  learningInsightsDeps deps_{.clock = &clock_};
};

TEST_F(LearningInsightsRouteTest, RefusalsKeepNoStore) {
  struct Case {
    const char* name;
    devhost::CallOptions opts;
    std::string method;
    std::string query;
    int status;
    std::string body;
  };
  // Each of these four options differs from the default call in one field, so a 403 can be put
  // down to that field alone.
  devhost::CallOptions viewer;
  viewer.user = "viewer";
  devhost::CallOptions editor_role;
  editor_role.role = "Editor";
  devhost::CallOptions lower_case;
  lower_case.role = "admin";
  devhost::CallOptions no_user;
  no_user.user = "";
  // Bodies are compared down to the final newline, and the refusals do not share one form: 403 and
  // 400 carry JSON, 405 plain text. Equal `from` and `to` are refused, as a period that leaves out
  // its end would hold nothing.
  const Case cases[] = {
      {"a viewer", viewer, "GET", kPeriod, 403, "{\"error\":\"learning-insights-forbidden\"}\n"},
      {"an editor", editor_role, "GET", kPeriod, 403,
       "{\"error\":\"learning-insights-forbidden\"}\n"},
      {"a role in another case", lower_case, "GET", kPeriod, 403,
       "{\"error\":\"learning-insights-forbidden\"}\n"},
      {"no user", no_user, "GET", kPeriod, 403, "{\"error\":\"learning-insights-forbidden\"}\n"},
      {"another method", {}, "POST", kPeriod, 405, "Method not allowed\n"},
      {"from equal to to",
       {},
       "GET",
       "?from=2030-01-01T00:00:00Z&to=2030-01-01T00:00:00Z",
       400,
       "{\"error\":\"invalid-period\"}\n"},
      {"a time without zone",
       {},
       "GET",
       "?from=2030-01-01T00:00:00",
       400,
       "{\"error\":\"invalid-period\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routetest::RouteAnswer a = Read(c.query, c.opts, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  }
  // Refused before anything was read.
  EXPECT_TRUE(up().resource_api().RequestsTo("GET", "/apis/").empty());
}

// A missing identity is not an HTTP error: the status is 200, capability gives the reason, and the
// lists are written as [] instead of being left out, so a client finds the same top-level keys as
// in a full answer.
TEST_F(LearningInsightsRouteTest, EarlyAnswersWriteEveryKey) {
  devhost::CallOptions no_token;
  no_token.id_token = "";
  // With no query the period comes from the clock: it stands on 17 March 2030, so `to` is that
  // day's midnight and `from` is 17 February, 28 days earlier.
  routetest::RouteAnswer a = Read("", no_token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  // The default period: the 28 whole days before today (UTC) on the injected clock.
  EXPECT_EQ(a.body, R"({"asOf":"","from":"2030-02-17T00:00:00Z","to":"2030-03-17T00:00:00Z",)"
                    R"("capability":{"available":false,"reason":"identity-unavailable"},)"
                    R"("completeness":"complete","warnings":[],"people":[],"completions":[],)"
                    R"("assignments":[]})"
                    "\n");
}

// Each record takes a different way through the evaluation, and the whole body is then compared as
// text, so a changed key order fails here too.
TEST_F(LearningInsightsRouteTest, AggregatesPeopleCompletionsAndAssignments) {
  // Completed exactly at `from`, which is inside the period, so it is the one completion listed.
  Seed("completionrecords",
       CompletionObject("c1", "user:2", "explore-logs", "docs", "2030-01-01T00:00:00Z"));
  // Completed exactly at `to`, which is already outside, so it is read and counted but not listed.
  Seed("completionrecords",
       CompletionObject("c2", "user:2", "explore-traces", "docs", "2030-02-01T00:00:00Z"));
  // Dated well inside the period and still not listed: the extra argument 60 sets it apart from
  // c1, and such a record does not count as a completion.
  Seed("completionrecords",
       CompletionObject("c3", "user:3", "welcome-tour", "bundled", "2030-01-10T00:00:00Z", 60));
  // Complete because c1 has the same user, guide id and source; its one guide is therefore marked
  // completed.
  Seed("assignments", AssignmentObject("a-done", {{"userId", "user:2"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "explore-logs"},
                                                  {"targetSource", "docs"},
                                                  {"lifecycle", "active"}}));
  // Due at 16:46:40, one hour before the clock's 17:46:40, hence overdue. c3 is for the same user
  // and guide but does not complete it.
  Seed("assignments", AssignmentObject("a-late", {{"userId", "user:3"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "welcome-tour"},
                                                  {"targetSource", "bundled"},
                                                  {"dueAt", "2030-03-17T16:46:40Z"},
                                                  {"lifecycle", "active"}}));
  // Withdrawn goes before any due or completion status, and guides stays empty. user:4 has no
  // completion record, so people must be gathered from assignments as well, withdrawn ones
  // included.
  Seed("assignments", AssignmentObject("a-gone", {{"userId", "user:4"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "welcome-tour"},
                                                  {"lifecycle", "withdrawn"}}));
  routetest::RouteAnswer a = Read();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(
      a.body,
      R"({"asOf":"2030-03-17T17:46:40.75Z","from":"2030-01-01T00:00:00Z",)"
      R"("to":"2030-02-01T00:00:00Z","capability":{"available":true},"completeness":"complete",)"
      R"("warnings":[],"people":[{"userId":"user:2","userLogin":"","userDisplayName":""},)"
      R"({"userId":"user:3","userLogin":"","userDisplayName":""},)"
      R"({"userId":"user:4","userLogin":"","userDisplayName":""}],)"
      R"("completions":[{"userId":"user:2","guideId":"explore-logs","guideSource":"docs",)"
      R"("guideTitle":"","completedAt":"2030-01-01T00:00:00Z","source":"manual"}],)"
      R"("assignments":[{"name":"a-done","userId":"user:2","targetType":"guide",)"
      R"("targetId":"explore-logs","targetSource":"docs","trackId":"","ruleId":"",)"
      R"("assignedAt":"","dueAt":"","status":"complete","reason":"",)"
      R"("guides":[{"guideId":"explore-logs","guideSource":"docs","completed":true}]},)"
      R"({"name":"a-late","userId":"user:3","targetType":"guide","targetId":"welcome-tour",)"
      R"("targetSource":"bundled","trackId":"","ruleId":"","assignedAt":"",)"
      R"("dueAt":"2030-03-17T16:46:40Z","status":"overdue","reason":"",)"
      R"("guides":[{"guideId":"welcome-tour","guideSource":"bundled","completed":false}]},)"
      R"({"name":"a-gone","userId":"user:4","targetType":"guide","targetId":"welcome-tour",)"
      R"("targetSource":"","trackId":"","ruleId":"","assignedAt":"","dueAt":"",)"
      R"("status":"withdrawn","reason":"","guides":[]}]})"
      "\n");
  // The log counts records read, not rows served: completionRecords is 3 although only c1 is
  // listed.
  std::vector<Json> served = LogEntries("learning insights served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].Find("completionRecords")->text(), "3");
  EXPECT_EQ(served[0].Find("assignmentRecords")->text(), "3");
}

TEST_F(LearningInsightsRouteTest, TenThousandRecordsAreWholeOneMoreIsNot) {
  // Dated 2029, before the period, these records would not be listed, yet each one counts against
  // the item limit, which applies to what is read and not to what is served.
  for (int i = 0; i < 10'000; ++i) {
    Seed("completionrecords", CompletionObject("c" + std::to_string(i), "user:2", "g", "bundled",
                                               "2029-01-01T00:00:00Z"));
  }
  // A full 10'000 is whole as long as no token is left: drainInsights looks at an empty token
  // before it compares the count with the limit. It also stops at 20 pages, so the pages must
  // average at least 500 records for this to pass.
  Json body = Body(Read());
  EXPECT_EQ(body.Find("completeness")->text(), "complete");
  EXPECT_TRUE(Warnings(body).empty());

  Seed("completionrecords",
       CompletionObject("c-extra", "user:2", "g", "bundled", "2029-01-01T00:00:00Z"));
  // With pages of 500, for example, the twentieth brings the count to 10'000 with a token left.
  // The item count is checked before the next round checks the page count, hence item-limit and
  // not page-limit.
  body = Body(Read());
  EXPECT_EQ(body.Find("completeness")->text(), "partial");
  EXPECT_EQ(Warnings(body), std::vector<std::string>{"completions-item-limit"});
}

TEST_F(LearningInsightsRouteTest, DrainsCutShortStillAnswer) {
  Seed("completionrecords",
       CompletionObject("c1", "user:2", "explore-logs", "docs", "2030-01-05T00:00:00Z"));
  Seed("assignments", AssignmentObject("a1", {{"userId", "user:2"},
                                              {"targetType", "guide"},
                                              {"targetId", "explore-traces"},
                                              {"targetSource", "docs"},
                                              {"lifecycle", "active"}}));
  // The same continue token twice on the completion listing, a refusal on the assignments.
  const std::string cycle =
      R"({"apiVersion":"v1","kind":"List","metadata":{"continue":"same"},"items":[]})";
  // Two faults are needed for a cycle: the first page brings the token `same`, which is new, and
  // the second brings it again. The drain then stops without a third request.
  up().resource_api().InjectFault({"GET", Collection("completionrecords")}, 2,
                                  {.status = 200, .body = cycle});
  // A 403 is a refusal for good and gives unsupported, where the 503 further down gives
  // fetch-failed. Neither turns the whole answer into an error.
  up().resource_api().InjectFault({"GET", Collection("assignments")}, 1, {.status = 403});
  Json body = Body(Read());
  EXPECT_EQ(body.Find("completeness")->text(), "partial");
  // Compared by position: the warning of the completions comes before that of the assignments.
  EXPECT_EQ(Warnings(body),
            (std::vector<std::string>{"completions-pagination-cycle", "assignments-unsupported"}));
  EXPECT_TRUE(body.Find("assignments")->items().empty());

  // A transient failure on the assignments; the completions are read whole, and an assignment
  // that is not complete is outstanding.
  up().resource_api().InjectFault({"GET", Collection("assignments")}, 1, {.status = 503});
  // The faults set for the first Read are used up by now, so the completion listing is the real
  // one again and c1 comes back.
  body = Body(Read());
  EXPECT_EQ(Warnings(body), std::vector<std::string>{"assignments-fetch-failed"});
  EXPECT_EQ(body.Find("completions")->items().size(), 1u);
}

TEST_F(LearningInsightsRouteTest, WithoutTheAssignmentBackendPeopleAndCompletionsRemain) {
  Seed("completionrecords",
       CompletionObject("c1", "user:2", "explore-logs", "docs", "2030-01-05T00:00:00Z"));
  Seed("assignments", AssignmentObject("a1", {{"userId", "user:3"},
                                              {"targetType", "guide"},
                                              {"targetId", "explore-logs"},
                                              {"lifecycle", "active"}}));
  struct Case {
    const char* name;
    std::function<assignmentBackend(App&, const sdk::httpadapter::Request&)> backend;
    std::string warning;
  };
  const Case cases[] = {
      {"unavailable",
       [](App&, const sdk::httpadapter::Request&) {
         // The third field is the reason, which returns behind `assignments-` in the warning.
         return assignmentBackend{nullptr, "stack-1", "obo-unavailable"};
       },
       "assignments-obo-unavailable"},
      {"another namespace",
       [](App& app, const sdk::httpadapter::Request& r) {
         // Starting from the real backend and changing only its namespace leaves the mismatch as
         // the one possible cause of the warning.
         assignmentBackend b = resolveAssignmentBackend(app, r);
         b.ns = "elsewhere";
         return b;
       },
       "assignments-namespace-mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the backend of the case before; the seeded records stay, so both cases start from
    // the same data.
    deps_.assignments = c.backend;
    Json body = Body(Read());
    EXPECT_EQ(Warnings(body), std::vector<std::string>{c.warning});
    EXPECT_EQ(body.Find("people")->items().size(), 1u);  // user:3 only has an assignment
    EXPECT_EQ(body.Find("completions")->items().size(), 1u);
    EXPECT_TRUE(body.Find("assignments")->items().empty());
  }
}

TEST_F(LearningInsightsRouteTest, ABlockedSourceSpendsTheBudgetAndNoMore) {
  Seed("assignments", AssignmentObject("a1", {{"userId", "user:2"},
                                              {"targetType", "path"},
                                              {"targetId", "somewhere"},
                                              {"lifecycle", "active"}}));
  // A second target, so that the evaluator still has one to deal with after the first has spent
  // the budget. Both must come out as unknown, under a single warning.
  Seed("assignments", AssignmentObject("a2", {{"userId", "user:2"},
                                              {"targetType", "path"},
                                              {"targetId", "elsewhere"},
                                              {"lifecycle", "active"}}));
  deps_.budget = 400ms;
  // Takes the place of the route's own sources. It hands back the context's error, just as a
  // source cut off in the middle of a read would.
  deps_.sources = [](App&, const sdk::httpadapter::Request&) {
    return std::vector<pathGuideSource>{[](const base::Context& ctx, std::string_view,
                                           std::string_view, std::string_view) -> pathGuideAnswer {
      ctx.SleepFor(1h);  // until the budget ends
      pathGuideAnswer a;
      a.err = ctx.Err();
      return a;
    }};
  };
  // Measured on steady_clock because clock_ is a fake that this test does not move.
  const auto start = std::chrono::steady_clock::now();
  Json body = Body(Read());
  const auto took = std::chrono::steady_clock::now() - start;
  // The 3 s are slack for a slow machine; the hour asked of SleepFor would overrun the bound by
  // far if the budget did not reach the source's context.
  EXPECT_LT(took, 400ms + 3s);
  EXPECT_EQ(Warnings(body), std::vector<std::string>{"evaluation-deadline"});
  // On an empty list this loop would check nothing, so the count after it makes sure that both
  // assignments were served.
  for (const Json& a : body.Find("assignments")->items()) {
    EXPECT_EQ(a.Find("status")->text(), "unknown");
    EXPECT_EQ(a.Find("reason")->text(), "target-fetch-failed");
  }
  EXPECT_EQ(body.Find("assignments")->items().size(), 2u);
}

// With the route's own sources: a path defined nowhere is unresolved; one that the custom
// catalogue would have to decide, with that catalogue unreadable, could not be checked.
TEST_F(LearningInsightsRouteTest, StrictSourcesReportUnreadableCatalogues) {
  // The source name matters: strictOnlinePathGuides passes on a target whose source is neither
  // empty nor an online one, so the online repository has no part in either answer.
  Seed("assignments", AssignmentObject("a1", {{"userId", "user:2"},
                                              {"targetType", "path"},
                                              {"targetId", "defined-nowhere"},
                                              {"targetSource", "app-platform"},
                                              {"lifecycle", "active"}}));
  Json body = Body(Read());
  ASSERT_EQ(body.Find("assignments")->items().size(), 1u) << body.Encode();
  EXPECT_EQ(body.Find("assignments")->items()[0].Find("reason")->text(), "target-unresolved");

  // One 503 is enough to end the drain with fetch-failed, which the strict custom source turns
  // into an error instead of an answer that nothing was found.
  up().resource_api().InjectFault({"GET", Collection("interactiveguides")}, 1, {.status = 503});
  // The second request sees the fault because a catalogue is remembered only within one request.
  body = Body(Read());
  EXPECT_EQ(body.Find("assignments")->items()[0].Find("reason")->text(), "target-fetch-failed");
}

TEST_F(LearningInsightsRouteTest, SharesTheReadLimiterWithMyAssignments) {
  // These calls use up the allowance, and each must itself pass. Read is the twenty-first and is
  // refused, which it would not be if the two routes counted separately.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Call("GET", "/assignments/my").status, 200);
  routetest::RouteAnswer a = Read();
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Body(a).Find("error")->text(), "rate-limited");
}

}  // namespace
}  // namespace plugin
