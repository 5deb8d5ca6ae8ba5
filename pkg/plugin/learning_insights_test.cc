/*
 * Exercises the bounded page drain, the choice of the request period and the shaping of records
 * into people, completions and assignments, calling them directly on literal input. Small builders
 * supply that input: scripted pages for the drain, a parsed query for the period, completion and
 * assignment specs for the shaping. Each shaping test starts from a fresh response for one fixed
 * period, lets the shaping fill it in place, then reads its fields or its JSON. Progress comes
 * from a stub that looks at the target's name and the assignee's own completions. Several tests
 * are tables whose rows run under a trace, so a failure names its row.
 */
#include "pkg/plugin/learning_insights.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/learning_insights_drain.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;

// The route's shaping over records that own their texts, as the cases write them.
void shapeLearningInsights(learningInsightsResponse& response,
                           const std::vector<completionRecordSpec>& records, bool history_complete,
                           const std::vector<assignmentSpec>& assignments,
                           const insightsProgressFunc& progress,
                           const learningInsightsPeriodValue& period, completionInstant now) {
  // The refs are built from `records` and used before this function returns, so the caller's
  // vector outlives them even when it is a temporary.
  std::vector<completionRecordRef> refs;
  refs.reserve(records.size());
  for (const completionRecordSpec& r : records) refs.push_back(completionRecordRef::Of(r));
  // The qualified name selects the route's function, declared directly in `plugin`, and not this
  // helper of the same name.
  plugin::shapeLearningInsights(response, refs, history_complete, assignments, progress, period,
                                now);
}

// A listing of `sizes[i]` items on page i; page i hands back `tokens[i]` (empty: the last).
insightsPageFunc<int> Pages(std::vector<size_t> sizes, std::vector<std::string> tokens,
                            std::vector<base::Error> errors = {}) {
  // The lambda is mutable and counts its own calls; the continue token is ignored, so pages come
  // in call order. The counter lives on in the function object: a second drain over the same
  // object would go on where the first stopped, so each script serves one drain.
  return [sizes, tokens, errors, next = 0u](
             const base::Context&, std::string_view) mutable -> base::Result<insightsPage<int>> {
    const size_t i = next++;
    // `errors` may be shorter than `sizes`, and an empty error means the page succeeds: {{},
    // refused} serves page 0 and fails page 1.
    if (i < errors.size() && errors[i]) return errors[i];
    insightsPage<int> p;
    // `at` throws when a drain asks for a page beyond the script, so one fetch too many shows up
    // as a test failure instead of reading past the vectors.
    p.items.assign(sizes.at(i), static_cast<int>(i));
    p.next = tokens.at(i);
    return p;
  };
}

std::vector<size_t> Repeat(size_t n, size_t size) { return std::vector<size_t>(n, size); }
// Tokens(3) gives "t0", "t1", "", and with `last_empty` false the last stays "t2". The tokens are
// all different, so the cycle check of the drain cannot stop a listing made with them.
std::vector<std::string> Tokens(size_t n, bool last_empty = true) {
  std::vector<std::string> t;
  t.reserve(n);
  for (size_t i = 0; i < n; ++i) t.push_back("t" + std::to_string(i));
  if (last_empty && n > 0) t.back().clear();
  return t;
}

TEST(DrainInsightsTest, StopsAtEachBoundWithItsReason) {
  struct Case {
    const char* name;
    insightsPageFunc<int> page;
    bool complete;
    std::string reason;
    size_t items;
  };
  // Two failures on either side of the terminal check: the 403 is to be reported as "unsupported",
  // the 503 as "fetch-failed".
  const base::Error refused = AppPlatformUpstreamError(403, "", "forbidden");
  const base::Error unavailable = AppPlatformUpstreamError(503, "", "unavailable");
  // The rows pin the order of the checks in the drain. With 20 pages of 500, an empty last token
  // completes the drain before the full count is looked at; with a token left, the item limit
  // answers before the page limit, though both are reached. For 9,999 + 5 there is room for 1, so
  // one item of the second page is kept. With tokens "a", "b", "a" the third page's item is
  // already stored when the repeat is seen, hence 3. With 21 pages of one item the loop stops
  // before the 21st fetch, hence 20.
  const Case cases[] = {
      {"one page", Pages({3}, {""}), true, "", 3},
      {"exactly 10,000 on the last page", Pages(Repeat(20, 500), Tokens(20)), true, "", 10'000},
      {"10,000 with one more page announced", Pages(Repeat(20, 500), Tokens(20, false)), false,
       "item-limit", 10'000},
      {"a page past 10,000 is cut", Pages({9'999, 5}, {"a", ""}), false, "item-limit", 10'000},
      {"a repeated token", Pages({1, 1, 1}, {"a", "b", "a"}), false, "pagination-cycle", 3},
      {"twenty pages announce a twenty-first", Pages(Repeat(21, 1), Tokens(21)), false,
       "page-limit", 20},
      {"a refusal keeps what came before", Pages({2, 0}, {"a", ""}, {{}, refused}), false,
       "unsupported", 2},
      {"a transient failure", Pages({2, 0}, {"a", ""}, {{}, unavailable}), false, "fetch-failed",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insightsDrain<int> d = drainInsights(base::Context::Background(), c.page);
    EXPECT_EQ(d.complete, c.complete);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.items.size(), c.items);
  }
}

TEST(DrainInsightsTest, AnEndedContextIsADeadlineBeforeAndAfterAPage) {
  // `WithCancel` fills `cancel`, and the page function below captures it by reference, so it can
  // end the very context the drain is watching.
  base::CancelFunc cancel;
  const base::Context ctx = base::Context::Background().WithCancel(&cancel);
  int fetched = 0;
  const insightsPageFunc<int> cancelling =
      [&](const base::Context&, std::string_view) -> base::Result<insightsPage<int>> {
    ++fetched;
    cancel();
    return AppPlatformUpstreamError(403, "", "forbidden");  // terminal, yet the deadline wins
  };
  // This drain starts with a live context and finds it ended after the page error, where the
  // context is checked before the kind of error. The next one reuses the same context and stops at
  // the head of the loop.
  insightsDrain<int> d = drainInsights(ctx, cancelling);
  EXPECT_EQ(d.reason, "deadline");
  d = drainInsights(ctx, cancelling);
  EXPECT_EQ(d.reason, "deadline");
  EXPECT_EQ(fetched, 1);  // no page is fetched once the context has ended
}

// ---- Period

sdk::httpadapter::Request QueryRequest(const std::string& query) {
  // Both the raw and the parsed query are set, so the request agrees with itself whichever form is
  // read.
  sdk::httpadapter::Request r;
  r.raw_query = query;
  r.query = sdk::httpadapter::ParseQuery(query).values;
  return r;
}

TEST(LearningInsightsPeriodTest, DefaultsAndValidation) {
  // 2030-03-17T17:46:40.75Z
  const base::FakeClock clock(base::SystemTime(1'900'000'000s) + 750ms);
  struct Case {
    const char* query;
    const char* from;  // empty: refused
    const char* to;
  };
  // The clock stands at 17:46 on 17 March, so the default "to" is that day's midnight and "from"
  // is 28 days earlier, 17 February. An offset is removed before anything is compared or written:
  // 02:00:00.500+02:00 becomes 00:00:00.5Z, its plus sign escaped as %2B to survive query
  // decoding. Of two "to" values the first counts. 23:30-01:00 on the last day of 9999 is already
  // year 10000 in UTC and is refused.
  const Case cases[] = {
      {"", "2030-02-17T00:00:00Z", "2030-03-17T00:00:00Z"},
      {"from=&to=", "2030-02-17T00:00:00Z", "2030-03-17T00:00:00Z"},
      {"from=2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "2030-03-17T00:00:00Z"},
      {"from=2030-01-01T02:00:00.500%2B02:00&to=2030-01-02T00:00:00.000000001Z",
       "2030-01-01T00:00:00.5Z", "2030-01-02T00:00:00.000000001Z"},
      {"to=2030-01-01T00:00:00Z&to=2031-01-01T00:00:00Z&from=2029-12-31T00:00:00Z",
       "2029-12-31T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"from=2030-01-01T00:00:00Z&to=2030-01-01T00:00:00Z", "", ""},
      {"from=2030-01-02T00:00:00Z&to=2030-01-01T00:00:00Z", "", ""},
      {"from=2030-01-01T00:00:00&to=2030-02-01T00:00:00Z", "", ""},  // no zone
      {"from=2030-01-01&to=2030-02-01T00:00:00Z", "", ""},
      {"from=yesterday", "", ""},
      // Written in year 0000, but before it in UTC.
      {"from=0000-01-01T00:00:00%2B01:00&to=2030-01-01T00:00:00Z", "", ""},
      {"from=2030-01-01T00:00:00Z&to=9999-12-31T23:30:00-01:00", "", ""},
      {"from=0000-01-01T00:00:00Z&to=9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    base::Result<learningInsightsPeriodValue> p =
        learningInsightsPeriod(clock, QueryRequest(c.query));
    // A refused row has no value to read, so it must leave the loop before `*p` below.
    if (std::string(c.from).empty()) {
      EXPECT_FALSE(p.ok());
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The ends are compared as the new response writes them, so the rows cover the time format as
    // well as the parsing.
    const learningInsightsResponse r = newLearningInsightsResponse(*p);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.to, c.to);
  }
}

// ---- Shaping

completionRecordSpec Done(std::string user, std::string guide, std::string completed_at,
                          std::string source = "bundled") {
  // At 100 percent the record counts as completed; tests that need a partial one lower the value
  // afterwards. Logins, display names and the recorded time stay empty unless a test sets them.
  completionRecordSpec r;
  r.user_id = std::move(user);
  r.guide_id = std::move(guide);
  r.guide_source = std::move(source);
  // Reads `r.guide_id`, because `guide` has been moved from by now.
  r.guide_title = "Title of " + r.guide_id;
  r.completed_at = std::move(completed_at);
  r.completion_percent = 100;
  r.source = "manual";
  return r;
}

assignmentSpec Assigned(std::string name, std::string user, std::string target,
                        std::string lifecycle = "active", std::string due_at = "") {
  // The target source equals the default source of `Done`, which lets a completion of the same
  // guide ID satisfy the assignment. An empty due date means the assignment cannot become overdue.
  assignmentSpec a;
  a.name = std::move(name);
  a.user_id = std::move(user);
  a.target_type = "guide";
  a.target_id = std::move(target);
  a.target_source = "bundled";
  a.lifecycle = std::move(lifecycle);
  a.due_at = std::move(due_at);
  return a;
}

// January 2030, taken as half-open by the cases below: a completion exactly at "from" is listed,
// one exactly at "to" is not.
const learningInsightsPeriodValue kPeriod{*parseCompletionTime("2030-01-01T00:00:00Z"),
                                          *parseCompletionTime("2030-02-01T00:00:00Z")};
// A month past the end of the period, so that overdue is seen to depend on now and not on "to": a
// due time of 11:00 on this day is after the period and still overdue at 12:00.
const completionInstant kNow = *parseCompletionTime("2030-03-01T12:00:00Z");

// Progress from the assignee's own records: one guide, the target, under its source; targets
// named "fail-*" cannot be checked and "none-*" require nothing.
base::Result<std::vector<assignmentGuideEntry>> GuideProgress(const assignmentSpec& a,
                                                              const userCompletions& mine) {
  // The shaping turns this error into the fixed reason "target-fetch-failed"; the message itself
  // is not expected in the answer. The empty list below leads to "target-unresolved" instead.
  if (a.target_id.starts_with("fail-")) {
    return base::Error::New(base::Code::kUnavailable, "target could not be checked");
  }
  if (a.target_id.starts_with("none-")) return std::vector<assignmentGuideEntry>{};
  const assignmentGuideIdentity g{a.target_id, a.target_source, ""};
  return std::vector<assignmentGuideEntry>{{a.target_id, a.target_source, mine.Completed(g, {})}};
}

// Goes through the route's own encoder, so comparing the text also pins the order of the keys and
// the presence of the empty ones.
std::string Json(const learningInsightsResponse& r) {
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, r);
  return out;
}

TEST(ShapeLearningInsightsTest, StatusesOfAssignments) {
  struct Case {
    const char* name;
    assignmentSpec assignment;
    bool history_complete;
    bool unusable_record;  // a completed record without a guide ID is among the records
    const char* status;
    const char* reason;
  };
  // An incomplete history matters just for a guide that is not found completed: "done-guide" is
  // "complete" either way, while "open-guide" turns from "outstanding" to "unknown", as a lost
  // record might have completed it. The lifecycle outranks the target: the withdrawn row names a
  // target that fails, yet carries no reason. It is matched by exact case, so "Active" is
  // unsupported.
  const Case cases[] = {
      {"every guide completed", Assigned("a", "u1", "done-guide"), true, false, "complete", ""},
      {"complete even with a partial history", Assigned("a", "u1", "done-guide"), false, false,
       "complete", ""},
      {"not completed, history whole", Assigned("a", "u1", "open-guide"), true, false,
       "outstanding", ""},
      {"due an hour before now",
       Assigned("a", "u1", "open-guide", "active", "2030-03-01T11:00:00Z"), true, false, "overdue",
       ""},
      {"due later", Assigned("a", "u1", "open-guide", "active", "2030-03-01T13:00:00Z"), true,
       false, "outstanding", ""},
      {"due date unparsable", Assigned("a", "u1", "open-guide", "active", "soon"), true, false,
       "outstanding", ""},
      {"history cut short", Assigned("a", "u1", "open-guide"), false, false, "unknown",
       "completion-history-incomplete"},
      {"an unusable completed record", Assigned("a", "u1", "open-guide"), true, true, "unknown",
       "completion-history-incomplete"},
      {"requires nothing", Assigned("a", "u1", "none-path"), true, false, "unknown",
       "target-unresolved"},
      {"cannot be checked", Assigned("a", "u1", "fail-path"), true, false, "unknown",
       "target-fetch-failed"},
      {"withdrawn", Assigned("a", "u1", "fail-path", "withdrawn"), true, false, "withdrawn", ""},
      {"lifecycle unknown", Assigned("a", "u1", "done-guide", "paused"), true, false, "unknown",
       "lifecycle-unsupported"},
      {"lifecycle in another case", Assigned("a", "u1", "done-guide", "Active"), true, false,
       "unknown", "lifecycle-unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Completed before the period: it still counts for assignments.
    std::vector<completionRecordSpec> records = {Done("u1", "done-guide", "2029-06-01T00:00:00Z")};
    // The bad record belongs to u2 while the assignment is u1's: one unusable completed record
    // makes the history incomplete for other people too.
    if (c.unusable_record) records.push_back(Done("u2", "", "2030-01-05T00:00:00Z"));
    learningInsightsResponse r = newLearningInsightsResponse(kPeriod);
    shapeLearningInsights(r, records, c.history_complete, {c.assignment}, GuideProgress, kPeriod,
                          kNow);
    ASSERT_EQ(r.assignments.size(), 1u);
    EXPECT_EQ(r.assignments[0].status, c.status);
    EXPECT_EQ(r.assignments[0].reason, c.reason);
    // Guides are absent for a lifecycle other than "active" and for the two target reasons. An
    // assignment left "unknown" by an incomplete history still lists its guides.
    EXPECT_EQ(r.assignments[0].guides.empty(), c.assignment.lifecycle != "active" ||
                                                   std::string(c.reason) == "target-unresolved" ||
                                                   std::string(c.reason) == "target-fetch-failed");
    // "done-guide" was completed in 2029, before the period, and the other record is unusable, so
    // neither is listed.
    EXPECT_TRUE(r.completions.empty());
  }
}

TEST(ShapeLearningInsightsTest, WarningsInFirstOccurrenceOrderOnce) {
  completionRecordSpec no_user = Done("", "g", "2030-01-05T00:00:00Z");
  completionRecordSpec journey = Done("u1", "j", "2030-01-05T00:00:00Z");
  journey.guide_category = "learning-journey";
  journey.path_id = "j";  // equal to its guide ID
  completionRecordSpec journey_no_path = journey;
  journey_no_path.path_id.clear();
  completionRecordSpec journey_before = journey;
  journey_before.completed_at = "2029-01-05T00:00:00Z";
  completionRecordSpec journey_ok = journey;
  journey_ok.path_id = "some-path";
  // A space stands where the "T" belongs, so the time does not parse.
  completionRecordSpec bad_time = Done("u2", "g", "2030-01-05 00:00:00Z");
  completionRecordSpec no_source = Done("u2", "g", "2030-01-05T00:00:00Z", "");
  completionRecordSpec partial_bad = Done("u2", "", "");  // 60 percent: never checked
  partial_bad.completion_percent = 60;

  // The order decides the expected warnings: the ambiguous journey comes before the records with a
  // bad time, user or source, and `journey_no_path` and `no_source` then repeat kinds already
  // reported.
  const std::vector<completionRecordSpec> records = {journey_before, journey,         bad_time,
                                                     no_user,        journey_no_path, no_source,
                                                     partial_bad,    journey_ok};
  // The first assignment has no user: it is dropped with a warning. The second is for u3, who has
  // no completion record.
  const std::vector<assignmentSpec> assignments = {Assigned("x", "", "g"),
                                                   Assigned("y", "u3", "open")};
  learningInsightsResponse r = newLearningInsightsResponse(kPeriod);
  r.partial("completions-item-limit");  // as the handler adds its drain warnings first
  shapeLearningInsights(r, records, true, assignments, GuideProgress, kPeriod, kNow);
  EXPECT_EQ(r.completeness, "partial");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"completions-item-limit", "journey-identity-ambiguous",
                                      "invalid-completion-record", "invalid-assignment-record"}));
  // The ambiguous journeys are not listed; the one with its own path is; the assignment with
  // a user is evaluated against a history made incomplete by the unusable records.
  ASSERT_EQ(r.completions.size(), 1u);
  EXPECT_EQ(r.completions[0].guide_id, "j");
  ASSERT_EQ(r.assignments.size(), 1u);
  EXPECT_EQ(r.assignments[0].reason, "completion-history-incomplete");
  std::vector<std::string> people;
  people.reserve(r.people.size());
  for (const learningInsightsPerson& p : r.people) people.push_back(p.user_id);
  // Unusable records still make their user known, so u2 is here without a listed completion; u3
  // comes from the assignment alone, and the record without a user adds nobody.
  EXPECT_EQ(people, (std::vector<std::string>{"u1", "u2", "u3"}));

  // The counterpart: one usable record must leave the completeness and the warnings as the new
  // response set them.
  learningInsightsResponse clean = newLearningInsightsResponse(kPeriod);
  shapeLearningInsights(clean, {Done("u1", "g", "2030-01-05T00:00:00Z")}, true, {}, GuideProgress,
                        kPeriod, kNow);
  EXPECT_EQ(clean.completeness, "complete");
  EXPECT_TRUE(clean.warnings.empty());
}

TEST(ShapeLearningInsightsTest, FirstCompletionsWithinThePeriodSortedByInstant) {
  std::vector<completionRecordSpec> records = {
      Done("u1", "g1", "2030-01-10T00:00:00Z"),
      Done("u1", "g1", "2030-01-09T00:00:00+01:00"),       // earlier: wins
      Done("u1", "g1", "2030-01-08T23:00:00.000Z"),        // the same instant: does not replace
      Done("u1", "g1", "2030-01-01T00:00:00Z", "docs"),    // exactly "from": kept
      Done("u1", "g2", "2030-02-01T00:00:00Z"),            // exactly "to": left out
      Done("u1", "g3", "2029-12-31T23:59:59.999999999Z"),  // before: left out
      // Within one second: by instant "...00Z" comes before "...00.5Z".
      Done("u2", "g4", "2030-01-20T00:00:00.5Z"), Done("u3", "g4", "2030-01-20T00:00:00Z"),
      Done("u2", "g5", "2030-01-20T00:00:00.500Z"),  // same instant as u2/g4: then by guide
  };
  // These marks show which record won. Records 1 and 2 are both at 23:00 UTC on 8 January, so the
  // title would give away a wrong replacement, and "auto" in the output proves that the other
  // fields come from the winner along with its time.
  records[2].guide_title = "not taken";
  records[1].source = "auto";
  learningInsightsResponse r = newLearningInsightsResponse(kPeriod);
  shapeLearningInsights(r, records, true, {}, GuideProgress, kPeriod, kNow);
  // The guide source is part of a guide's identity, so g1 appears once for "docs" and once for
  // "bundled". Sorting the written times as text would put "00.5Z" before "00Z", since "." sorts
  // before "Z"; u3 ahead of u2 shows that instants are compared. "asOf" and the capability keep
  // their initial values, as the shaping does not set them.
  EXPECT_EQ(Json(r),
            R"({"asOf":"","from":"2030-01-01T00:00:00Z","to":"2030-02-01T00:00:00Z",)"
            R"("capability":{"available":false},"completeness":"complete","warnings":[],)"
            R"("people":[{"userId":"u1","userLogin":"","userDisplayName":""},)"
            R"({"userId":"u2","userLogin":"","userDisplayName":""},)"
            R"({"userId":"u3","userLogin":"","userDisplayName":""}],)"
            R"("completions":[)"
            R"({"userId":"u1","guideId":"g1","guideSource":"docs","guideTitle":"Title of g1",)"
            R"("completedAt":"2030-01-01T00:00:00Z","source":"manual"},)"
            R"({"userId":"u1","guideId":"g1","guideSource":"bundled","guideTitle":"Title of g1",)"
            R"("completedAt":"2030-01-08T23:00:00Z","source":"auto"},)"
            R"({"userId":"u3","guideId":"g4","guideSource":"bundled","guideTitle":"Title of g4",)"
            R"("completedAt":"2030-01-20T00:00:00Z","source":"manual"},)"
            R"({"userId":"u2","guideId":"g4","guideSource":"bundled","guideTitle":"Title of g4",)"
            R"("completedAt":"2030-01-20T00:00:00.5Z","source":"manual"},)"
            R"({"userId":"u2","guideId":"g5","guideSource":"bundled","guideTitle":"Title of g5",)"
            R"("completedAt":"2030-01-20T00:00:00.5Z","source":"manual"}],)"
            R"("assignments":[]})");
}

TEST(ShapeLearningInsightsTest, TheProfileComesFromTheLatestNamingRecord) {
  // The completion time is the same in each record, so `recorded_at` alone can decide whose names
  // are taken.
  auto named = [](std::string login, std::string name, std::string recorded_at) {
    completionRecordSpec r = Done("u1", "g", "2030-01-05T00:00:00Z");
    r.completion_percent = 60;  // a partial record adds the person all the same
    r.user_login = std::move(login);
    r.user_display_name = std::move(name);
    r.recorded_at = std::move(recorded_at);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<completionRecordSpec> records;
    const char* login;
    const char* display;
  };
  // Login and display name are taken as a pair: in the first row the record of 2 January replaces
  // "Old" with its own empty display name. A record counts as naming when it has at least one of
  // the two, which is why the nameless one from 2031 is passed over. In the last row even a time
  // from 2020 beats an unparsable one, and a later unparsable one does not win back.
  const Case cases[] = {
      {"later wins, both fields",
       {named("old", "Old", "2030-01-01T00:00:00Z"), named("new", "", "2030-01-02T00:00:00Z"),
        named("older", "Older", "2029-01-01T00:00:00Z")},
       "new",
       ""},
      {"an equal time does not replace",
       {named("a", "A", "2030-01-01T00:00:00Z"), named("b", "B", "2030-01-01T00:00:00Z")},
       "a",
       "A"},
      {"a record without names changes nothing",
       {named("a", "A", "2030-01-01T00:00:00Z"), named("", "", "2031-01-01T00:00:00Z")},
       "a",
       "A"},
      {"an unparsable time counts only when first",
       {named("first", "F", "bad"), named("second", "S", "bad")},
       "first",
       "F"},
      {"a parsable time after an unparsable first",
       {named("first", "F", "bad"), named("timed", "T", "2020-01-01T00:00:00Z"),
        named("late", "L", "bad")},
       "timed",
       "T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    learningInsightsResponse r = newLearningInsightsResponse(kPeriod);
    shapeLearningInsights(r, c.records, true, {}, GuideProgress, kPeriod, kNow);
    ASSERT_EQ(r.people.size(), 1u);
    EXPECT_EQ(r.people[0].user_login, c.login);
    EXPECT_EQ(r.people[0].user_display_name, c.display);
    EXPECT_TRUE(r.completions.empty());
  }
}

TEST(ShapeLearningInsightsTest, AssignmentsSortByUserNameTargetRule) {
  // Given out of order on every key. u1 comes first despite the highest target; name outranks
  // target, so a/t2 precedes b/t1; and the last two differ just in their rule, set below in
  // reverse, so keeping the input order would fail.
  std::vector<assignmentSpec> assignments = {Assigned("b", "u2", "t1"), Assigned("a", "u2", "t2"),
                                             Assigned("a", "u1", "t9"), Assigned("a", "u2", "t1"),
                                             Assigned("a", "u2", "t1")};
  assignments[3].rule_id = "r2";
  assignments[4].rule_id = "r1";
  learningInsightsResponse r = newLearningInsightsResponse(kPeriod);
  // The empty list is typed because a bare {} would fit both this overload and the helper above.
  shapeLearningInsights(r, std::span<const completionRecordRef>(), true, assignments, GuideProgress,
                        kPeriod, kNow);
  std::vector<std::string> order;
  order.reserve(r.assignments.size());
  for (const learningInsightsAssignment& a : r.assignments) {
    order.push_back(a.user_id + "/" + a.name + "/" + a.target_id + "/" + a.rule_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"u1/a/t9/", "u2/a/t1/r1", "u2/a/t1/r2", "u2/a/t2/",
                                             "u2/b/t1/"}));
}

}  // namespace
}  // namespace plugin
