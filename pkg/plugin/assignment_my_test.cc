/*
 * Drives the route through the AssignmentRouteTest fixture, which seeds stored objects, and
 * compares whole response bodies; the drains, the page decoder and the sorting are then tested
 * directly with scripted listers and hand-built values. A route test seeds first, injects its
 * faults if it has them, reads, and then inspects listings, writes and logs. Status writes run in
 * the background, so AwaitWrites has to come between a read and a check of StatusWrites or Marked.
 * Listing counts show which upstream work a request caused or avoided.
 */
#include "pkg/plugin/assignment_my.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/assignment_testing.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/rate_limiter.h"

namespace plugin {
namespace {

using assignmenttest::AssignmentObject;
using assignmenttest::AssignmentRouteTest;
using assignmenttest::CompletionObject;
using base::Json;

// Bodies are compared byte for byte, so these tests hold only while the route's clock stands at
// this instant.
constexpr char kAsOf[] = R"("asOf":"2030-03-17T17:46:40Z")";

// The one stored assignment belongs to user:2, so the listing succeeds but leaves nothing for the
// caller. That is the branch which skips the completion read, and it still answers as available
// with an empty array.
TEST_F(AssignmentRouteTest, ACallerWithoutAssignmentsReadsNoCompletions) {
  Seed("assignments", AssignmentObject("theirs", {{"userId", "user:2"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "explore-logs"},
                                                  {"targetSource", "docs"},
                                                  {"lifecycle", "active"}}));
  routetest::RouteAnswer a = Read();
  EXPECT_EQ(a.status, 200);
  // The closing newline is part of the body, so the comparisons of whole bodies in this file
  // include it.
  EXPECT_EQ(a.body, std::string(R"({"capability":{"available":true},"userId":"user:1",)") +
                        R"("assignments":[],)" + kAsOf + "}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(AssignmentListings(), 1u);
  EXPECT_EQ(CompletionListings(), 0u);
  // Waiting first makes the empty list mean that nothing was written, not that a write was still
  // under way.
  AwaitWrites();
  EXPECT_TRUE(StatusWrites().empty());
  EXPECT_EQ(LogEntries("assignments served").size(), 1u);
}

// Progress computed now, the caller's active assignments only, sorted, and the assignments
// newly satisfied written in the background with the listed resourceVersion.
TEST_F(AssignmentRouteTest, ServesProgressSortedAndMarksTheNewlySatisfied) {
  // c1 satisfies the guide explore-logs and c2 the guide welcome-tour, which the path first-steps
  // requires. c3 is a completion of explore-traces by user:2: if records of other users were
  // counted, a-traces would wrongly turn satisfied.
  Seed("completionrecords",
       CompletionObject("c1", "user:1", "explore-logs", "docs", "2030-03-01T10:00:00Z"));
  Seed("completionrecords",
       CompletionObject("c2", "user:1", "welcome-tour", "bundled", "2030-03-02T10:00:00Z"));
  Seed("completionrecords",
       CompletionObject("c3", "user:2", "explore-traces", "docs", "2030-03-02T10:00:00Z"));
  // Shared by a-logs, a-marked and a-track, so those three differ only in the members added to it
  // and in their stored status.
  const std::vector<std::pair<std::string, std::string>> guide_logs = {{"userId", "user:1"},
                                                                       {"targetType", "guide"},
                                                                       {"targetId", "explore-logs"},
                                                                       {"targetSource", "docs"},
                                                                       {"lifecycle", "active"}};
  // Takes both lists by value, so `guide_logs` is unchanged for the next call.
  auto with = [](std::vector<std::pair<std::string, std::string>> spec,
                 std::vector<std::pair<std::string, std::string>> more) {
    for (auto& m : more) spec.push_back(std::move(m));
    return spec;
  };
  // Satisfied now, never marked: written.
  Seed("assignments",
       AssignmentObject("a-logs", with(guide_logs, {{"assignedAt", "2030-01-02T00:00:00Z"},
                                                    {"ruleId", "r1"},
                                                    {"assignedBy", "admin"},
                                                    {"dueAt", "2030-06-01T00:00:00Z"}})));
  // The same instant in another offset: ordered by target type, then ID.
  Seed("assignments", AssignmentObject("a-path", {{"userId", "user:1"},
                                                  {"targetType", "path"},
                                                  {"targetId", "first-steps"},
                                                  {"targetSource", "bundled"},
                                                  {"assignedAt", "2030-01-02T01:00:00+01:00"},
                                                  {"lifecycle", "active"}}));
  // Stored as satisfied, but its guide is not completed: shown unsatisfied, never written.
  Seed("assignments", AssignmentObject("a-traces",
                                       {{"userId", "user:1"},
                                        {"targetType", "guide"},
                                        {"targetId", "explore-traces"},
                                        {"targetSource", "docs"},
                                        {"assignedAt", "2030-02-01T00:00:00Z"},
                                        {"acceptCompletionsFrom", "2030-01-01T00:00:00Z"},
                                        {"lifecycle", "active"}},
                                       Json::Object({{"satisfied", Json::Bool(true)}})));
  // Satisfied and already marked: not written again.
  Seed("assignments", AssignmentObject("a-marked", with(guide_logs, {{"assignedAt", "nope"}}),
                                       Json::Object({{"satisfied", Json::Bool(true)}})));
  // Requires no guides (a guide with a track): never satisfied, no "guides".
  Seed("assignments",
       AssignmentObject("a-track", with(guide_logs, {{"trackId", "t1"}, {"assignedAt", "nope"}})));
  // Not the caller's, or not active.
  Seed("assignments", AssignmentObject("a-other", {{"userId", "user:2"},
                                                   {"targetType", "guide"},
                                                   {"targetId", "explore-traces"},
                                                   {"targetSource", "docs"},
                                                   {"lifecycle", "active"}}));
  // Has the caller and the completed guide of a-logs, so only its lifecycle can keep it out of the
  // answer.
  Seed("assignments", AssignmentObject("a-withdrawn", with({{"userId", "user:1"},
                                                            {"targetType", "guide"},
                                                            {"targetId", "explore-logs"},
                                                            {"targetSource", "docs"}},
                                                           {{"lifecycle", "withdrawn"}})));
  // Differs from "active" in case alone; its absence from the expected body shows that the
  // lifecycle is matched exactly.
  Seed("assignments", AssignmentObject("a-upper", with({{"userId", "user:1"},
                                                        {"targetType", "guide"},
                                                        {"targetId", "explore-logs"},
                                                        {"targetSource", "docs"}},
                                                       {{"lifecycle", "Active"}})));
  // Taken before the read, so it is the version the listing returns and the one the status write
  // has to carry.
  const std::string listed_version =
      Stored("assignments", "a-logs")->Find("metadata")->StringAt("resourceVersion");

  routetest::RouteAnswer a = Read();
  ASSERT_EQ(a.status, 200) << a.body;
  // The order follows from the times. a-traces is latest with 2030-02-01. a-logs and a-path share
  // the instant 2030-01-02T00:00:00Z, so "guide" goes before "path". The two with "nope" have no
  // usable time and come last; they agree in type and ID, so the empty track of a-marked goes
  // before "t1".
  const std::string want =
      std::string(R"({"capability":{"available":true},"userId":"user:1","assignments":[)") +
      R"({"targetType":"guide","targetId":"explore-traces","targetSource":"docs",)"
      R"("assignedAt":"2030-02-01T00:00:00Z","acceptCompletionsFrom":"2030-01-01T00:00:00Z",)"
      R"("satisfied":false,"guides":[{"guideId":"explore-traces","guideSource":"docs",)"
      R"("completed":false}],"lifecycle":"active"},)"
      R"({"targetType":"guide","targetId":"explore-logs","targetSource":"docs","ruleId":"r1",)"
      R"("assignedBy":"admin","assignedAt":"2030-01-02T00:00:00Z","dueAt":"2030-06-01T00:00:00Z",)"
      R"("satisfied":true,"guides":[{"guideId":"explore-logs","guideSource":"docs",)"
      R"("completed":true}],"lifecycle":"active"},)"
      R"({"targetType":"path","targetId":"first-steps","targetSource":"bundled",)"
      R"("assignedAt":"2030-01-02T01:00:00+01:00","satisfied":true,"guides":[)"
      R"({"guideId":"welcome-tour","guideSource":"bundled","completed":true}],)"
      R"("lifecycle":"active"},)"
      R"({"targetType":"guide","targetId":"explore-logs","targetSource":"docs",)"
      R"("assignedAt":"nope","satisfied":true,"guides":[{"guideId":"explore-logs",)"
      R"("guideSource":"docs","completed":true}],"lifecycle":"active"},)"
      R"({"targetType":"guide","targetId":"explore-logs","trackId":"t1","targetSource":"docs",)"
      R"("assignedAt":"nope","satisfied":false,"lifecycle":"active"}],)" +
      kAsOf + "}\n";
  EXPECT_EQ(a.body, want);
  // One listing of the caller's records serves all five entries.
  EXPECT_EQ(CompletionListings(), 1u);

  AwaitWrites();
  EXPECT_TRUE(Marked("a-logs"));
  EXPECT_TRUE(Marked("a-path"));
  std::vector<devhost::RecordedRequest> puts = StatusWrites();
  // a-logs and a-path qualify. a-marked is satisfied but already stored so, while a-traces and
  // a-track are not satisfied now.
  ASSERT_EQ(puts.size(), 2u) << "only the two newly satisfied are written";
  for (const devhost::RecordedRequest& put : puts) {
    // Only the write for a-logs is compared in full; picking it by path keeps the test independent
    // of the order in which the two writes arrive.
    if (put.path != Collection("assignments") + "/a-logs/status") continue;
    // The body carries the listed resourceVersion, which lets the store answer with a conflict
    // when the object has changed since the listing. It names no spec, only the status.
    EXPECT_EQ(put.body, R"({"apiVersion":")" + up().app_group() +
                            R"(/v1alpha1","kind":"Assignment","metadata":{"name":"a-logs",)"
                            R"("namespace":")" +
                            up().namespace_() + R"(","resourceVersion":")" + listed_version +
                            R"("},"status":{"satisfied":true}})");
  }
  EXPECT_TRUE(LogEntries("assignment status write failed").empty());
}

// The answer is the same byte for byte whether the store refuses the background writes or
// accepts them; a refused write (a conflict) is tried once and logged once.
TEST_F(AssignmentRouteTest, TheAnswerDoesNotDependOnTheStatusWrites) {
  Seed("completionrecords",
       CompletionObject("c1", "user:1", "explore-logs", "docs", "2030-03-01T10:00:00Z"));
  Seed("assignments", AssignmentObject("a-logs", {{"userId", "user:1"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "explore-logs"},
                                                  {"targetSource", "docs"},
                                                  {"lifecycle", "active"}}));
  // The fault covers a single PUT: the write after the first read gets the 409 and the write after
  // the second read goes through.
  up().resource_api().InjectFault({"PUT", Collection("assignments")}, 1,
                                  {.status = 409, .body = R"({"kind":"Status","code":409})"});
  routetest::RouteAnswer refused = Read();
  AwaitWrites();
  EXPECT_EQ(StatusWrites().size(), 1u) << "no retry";
  EXPECT_EQ(LogEntries("assignment status write failed").size(), 1u);
  EXPECT_FALSE(Marked("a-logs"));

  // The refused write left the stored status as it was, so this read finds the assignment newly
  // satisfied again and queues it once more. That is how a lost write is made up for.
  routetest::RouteAnswer accepted = Read();
  AwaitWrites();
  // The count runs over both reads: one refused write and one accepted.
  EXPECT_EQ(StatusWrites().size(), 2u) << "the next read tries again";
  EXPECT_TRUE(Marked("a-logs"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, accepted.body);
  EXPECT_EQ(refused.HeaderLines(), accepted.HeaderLines());
}

// Each case fails one of the two listings once. 403 and 404 are terminal and give a 200 with the
// upstream status in the reason; 503 and 504 may pass and give a 503. The seeded assignment
// matters for the completion cases, since a caller without assignments never gets as far as that
// listing.
TEST_F(AssignmentRouteTest, ListingFailuresAnswerByKind) {
  Seed("assignments", AssignmentObject("a-logs", {{"userId", "user:1"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "explore-logs"},
                                                  {"targetSource", "docs"},
                                                  {"lifecycle", "active"}}));
  struct Case {
    const char* name;
    std::string path;  // the listing that fails
    int upstream;
    int status;
    const char* body;
    // Each case expects a message of its own, so the count of one below cannot be disturbed by
    // what earlier cases logged.
    const char* log;
  };
  const Case cases[] = {
      {"assignments refused", Collection("assignments"), 403, 200,
       R"({"capability":{"available":false,"reason":"upstream-403"},"assignments":[]})",
       "assignments unavailable (terminal)"},
      {"assignments unavailable", Collection("assignments"), 503, 503,
       R"({"error":"assignments-unavailable"})", "assignments unavailable (transient)"},
      {"completions refused", Collection("completionrecords"), 404, 200,
       R"({"capability":{"available":false,"reason":"upstream-404"},"assignments":[]})",
       "completion records unavailable (terminal)"},
      {"completions time out", Collection("completionrecords"), 504, 503,
       R"({"error":"assignments-unavailable"})", "completion records unavailable (transient)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fault is enough because the failed listing is not tried again, and the read uses it up
    // before the next case begins.
    up().resource_api().InjectFault({"GET", c.path}, 1, {.status = c.upstream, .body = "{}"});
    routetest::RouteAnswer a = Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, std::string(c.body) + "\n");
    // A missing header reads as an empty string here, so this also checks that the 200 answers
    // carry no Retry-After.
    EXPECT_EQ(a.Header("Retry-After"), c.status == 503 ? "30" : "");
    std::vector<Json> logged = LogEntries(c.log);
    ASSERT_EQ(logged.size(), 1u);
    // Both log branches carry the namespace and the error, which do not appear in the client's
    // answer.
    EXPECT_EQ(logged[0].StringAt("namespace"), up().namespace_());
    EXPECT_FALSE(logged[0].StringAt("error").empty());
  }
  AwaitWrites();
  EXPECT_TRUE(StatusWrites().empty());
}

// Covers the two gates that come before the rate limiter: a wrong method is answered 405 in plain
// text, and an unverified caller gets a 200 with a reason.
TEST_F(AssignmentRouteTest, TheGateAnswersBeforeAnyListing) {
  EXPECT_EQ(Call("POST", kRoute).status, 405);
  EXPECT_EQ(Call("POST", kRoute).body, "Method not allowed\n");
  // An empty ID token stands for a request without an identity.
  devhost::CallOptions anonymous;
  anonymous.id_token = "";
  routetest::RouteAnswer a = Read(anonymous);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"capability":{"available":false,"reason":"identity-unavailable"},)"
                    R"("assignments":[]})"
                    "\n");
  // A token without a subject gets exactly the answer of a missing token, so the client cannot
  // tell the two apart.
  devhost::CallOptions no_subject;
  no_subject.token_options.subject = "";
  EXPECT_EQ(Read(no_subject).body, a.body);
  // Holds for all the calls above: neither a refused method nor an unverified caller costs an
  // upstream listing.
  EXPECT_EQ(AssignmentListings(), 0u);
}

// One bucket per user, shared by every route that reads through the instance's assignments
// limiter (the insights route draws from it as well).
TEST_F(AssignmentRouteTest, TheTwentyFirstReadIsLimitedAndTheBucketIsShared) {
  // The burst is 20 reads. Each has to succeed, because an earlier refusal would leave the check
  // on the next read without meaning.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Read().status, 200) << "read " << i;
  routetest::RouteAnswer limited = Read();
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"error\":\"rate-limited\"}\n");
  // Derived from the wait in the limiter's decision, unlike the fixed "30" of an unavailable
  // listing.
  EXPECT_EQ(limited.Header("Retry-After"), "1");
  EXPECT_EQ(LogEntries("assignments read rate-limited (local)").size(), 1u);
  // Stays at 20 after 21 reads, since the limiter refuses before the backend is asked.
  EXPECT_EQ(AssignmentListings(), 20u);

  // Starts as false, so the expectation below fails if the handler never runs.
  bool shared_refused = false;
  // Asks the limiter directly from a handler on another route, with the subject whose bucket was
  // just emptied. A refusal there shows that the tokens belong to the app instance and not to one
  // route.
  CallHandler(
      [&](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request&) {
        shared_refused = !app.assignmentsReadRateLimiter->allow("user:1").allowed;
        w.WriteHeader(204);
      },
      "GET", "/learning-insights");
  EXPECT_TRUE(shared_refused);
  devhost::CallOptions editor;
  editor.user = "editor";
  EXPECT_EQ(Read(editor).status, 200) << "another user has a bucket of their own";
}

// Two assignments are stored and one of them cannot be evaluated. The answer stays 200 and
// available, and simply lacks that entry.
TEST_F(AssignmentRouteTest, AnAssignmentThatCannotBeCheckedIsLeftOut) {
  // The path index of this built-in path sits on a host the process cannot reach here.
  Seed("assignments", AssignmentObject("a-path", {{"userId", "user:1"},
                                                  {"targetType", "path"},
                                                  {"targetId", "dashboards-in-depth"},
                                                  {"lifecycle", "active"}}));
  // Carries no track despite its name, so it requires its one guide. No completions are seeded,
  // hence "completed" and "satisfied" are both false.
  Seed("assignments", AssignmentObject("a-track", {{"userId", "user:1"},
                                                   {"targetType", "guide"},
                                                   {"targetId", "explore-logs"},
                                                   {"targetSource", "docs"},
                                                   {"lifecycle", "active"}}));
  routetest::RouteAnswer a = Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            std::string(R"({"capability":{"available":true},"userId":"user:1","assignments":[)") +
                R"({"targetType":"guide","targetId":"explore-logs","targetSource":"docs",)"
                R"("satisfied":false,"guides":[{"guideId":"explore-logs","guideSource":"docs",)"
                R"("completed":false}],"lifecycle":"active"}],)" +
                kAsOf + "}\n");
  // One failure leaves two log entries: this one from the progress callback of serveMyAssignments,
  // which knows the track, and the one below from shapeAssignments, which drops the entry.
  std::vector<Json> unavailable = LogEntries("assignment guides unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].StringAt("targetId"), "dashboards-in-depth");
  EXPECT_EQ(LogEntries("assignment omitted, progress unavailable").size(), 1u);
}

// Calls the failure writer directly with a wrapped error. The reason in the body is that of the
// inner error, "backend-unavailable", and the added text "read completions" does not reach the
// client.
TEST_F(AssignmentRouteTest, CompletionsUnavailableIsANormalAnswer) {
  routetest::RouteAnswer a = CallHandler(
      [](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request& r) {
        writeAssignmentsReadFailure(
            app, w, app.ctxLogger(r.ctx), "stacks-1", "completion records",
            CompletionsUnavailableError("backend-unavailable").Wrap("read completions"));
      },
      "GET", kRoute);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"capability":{"available":false,"reason":"backend-unavailable"},)"
                    R"("assignments":[]})"
                    "\n");
}

// A lister that serves scripted pages and counts them.
class ScriptedLister final : public assignmentLister {
 public:
  // The results are served in this order, one for each call, and a result may be an error in place
  // of a page.
  explicit ScriptedLister(std::vector<base::Result<assignmentPage>> pages)
      : pages_(std::move(pages)) {}
  base::Result<assignmentPage> ListPage(const base::Context&, std::string_view,
                                        std::string_view token) override {
    // Pages are chosen by call order and not by token, so the token is recorded for the test to
    // check what the drain asked for. It is recorded even when no page is left.
    tokens.emplace_back(token);
    // A drain that asks for too many pages gets an error it can report instead of a read past the
    // end of the script; `calls` does not count such a request.
    if (calls >= pages_.size()) return base::Error::New("no more pages");
    return pages_[calls++];
  }
  // Succeeds without recording anything, as the tests with this lister look only at the listing.
  base::Error UpdateStatus(const base::Context&, std::string_view, std::string_view,
                           std::string_view, bool) override {
    return {};
  }
  size_t calls = 0;
  std::vector<std::string> tokens;

 private:
  std::vector<base::Result<assignmentPage>> pages_;
};

// The user has to equal the "user:1" that the tests pass to drainAssignments, or the drain would
// filter the assignment out. That leaves the lifecycle as the only reason for one to be dropped.
assignmentSpec Mine(std::string name, std::string lifecycle = "active") {
  assignmentSpec a;
  a.name = std::move(name);
  a.user_id = "user:1";
  a.lifecycle = std::move(lifecycle);
  return a;
}

// Covers the three ways a drain ends: an empty token, a token seen before, and a page that fails.
TEST(DrainAssignmentsTest, FollowsTokensKeepsTheCallersActiveAndStopsOnARepeat) {
  {
    ScriptedLister lister({assignmentPage{{Mine("a"), Mine("b", "withdrawn")}, "t1"},
                           assignmentPage{{Mine("c")}, ""}});
    base::Result<std::vector<assignmentSpec>> got =
        drainAssignments(base::Context::Background(), "ns", "user:1", lister);
    ASSERT_TRUE(got.ok());
    // Three assignments were listed over two pages and the withdrawn "b" is dropped, so "a" and
    // "c" remain in listing order.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].name, "c");
    // The first request has an empty token, the second the one that came with page one; the empty
    // token of page two ends the drain.
    EXPECT_EQ(lister.tokens, (std::vector<std::string>{"", "t1"}));
  }
  // The third page repeats either the token before last, "t1", or the last one, "t2". The first
  // case is caught only if the drain remembers every token it has seen, not just the previous one.
  for (const char* repeated : {"t1", "t2"}) {
    SCOPED_TRACE(repeated);
    ScriptedLister lister({assignmentPage{{Mine("a")}, "t1"}, assignmentPage{{}, "t2"},
                           assignmentPage{{}, repeated}});
    base::Result<std::vector<assignmentSpec>> got =
        drainAssignments(base::Context::Background(), "ns", "user:1", lister);
    // The drain gives an error and not the assignment it had already found, so a partial list
    // cannot be taken for a complete one.
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrRepeatedContinueToken()));
    // Not being terminal, it leads the route to a 503 with Retry-After and not to a 200 with a
    // reason.
    EXPECT_FALSE(isTerminalUpstreamError(got.error())) << "answered as a failure that may pass";
    // The repeat is noticed on the third page, before a fourth request.
    EXPECT_EQ(lister.calls, 3u);
  }
  // The second page fails after "a" was found. The error comes back as it is, and the first page
  // is not returned.
  ScriptedLister failing({assignmentPage{{Mine("a")}, "t1"}, base::Error::New("page 2")});
  base::Result<std::vector<assignmentSpec>> got =
      drainAssignments(base::Context::Background(), "ns", "user:1", failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "page 2");
}

// The completion drain that the assignment routes and the completion index share.
class ScriptedCompletionLister final : public completionRecordLister {
 public:
  // Takes only the tokens: each call answers one empty record with the next token of the script.
  explicit ScriptedCompletionLister(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  base::Result<completionRecordPage> ListPage(const base::Context&, std::string_view,
                                              std::string_view) override {
    completionRecordPage page;
    page.records.resize(1);
    // Past the end of the script the token is empty, which ends the drain. Two tokens therefore
    // make three pages.
    page.continue_token = calls < tokens_.size() ? tokens_[calls] : "";
    ++calls;
    return page;
  }
  size_t calls = 0;

 private:
  std::vector<std::string> tokens_;
};

TEST(DrainCompletionRecordsTest, ARepeatedContinueTokenEndsTheDrain) {
  // In both scripts the last token is the repeat, once straight after the first and once with
  // another in between. The drain should thus stop after as many calls as there are tokens, two
  // and three.
  for (const std::vector<std::string>& tokens :
       {std::vector<std::string>{"a", "a"}, std::vector<std::string>{"a", "b", "a"}}) {
    ScriptedCompletionLister lister(tokens);
    completionDrain drain =
        drainCompletionRecords(base::Context::Background(), "ns", lister, 0, pluginLogger());
    EXPECT_TRUE(base::Is(drain.err, ErrRepeatedCompletionContinueToken()));
    // Every page held a record, yet none is returned: a repeated token discards what was gathered
    // so far.
    EXPECT_TRUE(drain.records.empty());
    EXPECT_EQ(lister.calls, tokens.size());
  }
  // The counterpart with distinct tokens: "a", "b" and then the empty one give three pages of one
  // record each and no error.
  ScriptedCompletionLister ends({"a", "b"});
  completionDrain drain =
      drainCompletionRecords(base::Context::Background(), "ns", ends, 0, pluginLogger());
  EXPECT_TRUE(drain.err.ok());
  EXPECT_EQ(drain.records.size(), 3u);
}

// The first item of the page is valid in each case and only the second varies, so the failing
// cases show that one bad item fails the whole page and is not skipped.
TEST(DecodeAssignmentPageTest, SpecAndStatusFailuresFailThePage) {
  struct Case {
    const char* name;
    std::string spec;
    std::string status;
    std::string error_prefix;  // empty: decodes
    // Left empty when the object stores no such status, which is kept apart from a stored false.
    std::optional<bool> satisfied;
  };
  // Unknown members, a null status and a status without the key all decode. A missing spec, a spec
  // that is an array and members of the wrong type do not, and the message says whether spec or
  // status was at fault.
  const Case cases[] = {
      {"plain", R"({"userId":"u","lifecycle":"active","extra":1})", "", "", std::nullopt},
      {"null status", R"({"userId":"u"})", "null", "", std::nullopt},
      {"status without the key", R"({"userId":"u"})", R"({"other":1})", "", std::nullopt},
      {"satisfied", R"({"userId":"u"})", R"({"satisfied":true})", "", true},
      {"missing spec", "", "", "assignments: decode spec: ", std::nullopt},
      {"spec not an object", "[1]", "", "assignments: decode spec: ", std::nullopt},
      {"wrong member type", R"({"userId":7})", "", "assignments: decode spec: ", std::nullopt},
      {"status wrong type", R"({"userId":"u"})", R"({"satisfied":"yes"})",
       "assignments: decode status: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appPlatformListPage page;
    page.continue_token = "next";
    // The two items differ in name, version and, for most cases, spec, so the checks on the second
    // would notice values taken from the first.
    page.items.push_back({"first", "7", {}, R"({"userId":"u"})", ""});
    page.items.push_back({"second", "9", {}, c.spec, c.status});
    base::Result<assignmentPage> got = decodeAssignmentPage(page);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(got.ok());
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix. The detail after it is left open.
      EXPECT_EQ(got.error().Message().rfind(c.error_prefix, 0), 0u) << got.error().Message();
      // A page that cannot be decoded is classified by its content, not as an upstream refusal.
      EXPECT_EQ(classifyGuideProxyError(got.error()).reason, "invalid-json");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->continue_token, "next");
    ASSERT_EQ(got->assignments.size(), 2u);
    EXPECT_EQ(got->assignments[1].name, "second");
    EXPECT_EQ(got->assignments[1].resource_version, "9");
    EXPECT_EQ(got->assignments[1].user_id, "u");
    EXPECT_EQ(got->assignments[1].status_satisfied, c.satisfied);
  }
}

// Checks the order that shapeAssignments gives, with times that are equal but written differently,
// times that are missing and times that do not parse.
TEST(ShapeAssignmentsTest, SortsByInstantThenByTargetAndRule) {
  auto spec = [](std::string at, std::string type, std::string id, std::string track,
                 std::string rule) {
    assignmentSpec a;
    a.assigned_at = std::move(at);
    a.target_type = std::move(type);
    a.target_id = std::move(id);
    a.track_id = std::move(track);
    a.rule_id = std::move(rule);
    a.lifecycle = "active";
    return a;
  };
  const std::vector<assignmentSpec> in = {
      spec("", "guide", "z", "", ""),                           // 0: no time
      spec("2030-01-01T00:00:00Z", "path", "a", "", ""),        // 1
      spec("2030-01-01T00:00:00.000Z", "guide", "b", "", "2"),  // 2: same instant
      spec("2030-01-01T00:00:00Z", "guide", "b", "", "1"),      // 3
      spec("2030-01-02T00:00:00Z", "path", "z", "", ""),        // 4: latest
      spec("bad", "guide", "a", "", ""),                        // 5: no time
      spec("2030-01-01T00:00:00Z", "guide", "b", "t", ""),      // 6
      spec("", "guide", "z", "", ""),                           // 7: equal to 0, keeps order
  };
  std::vector<std::string> order;
  // Succeeds with no guides for each assignment, so none is left out and the sort alone decides
  // the result.
  const assignmentProgressFunc none = [](const assignmentSpec&) {
    return base::Result<std::vector<assignmentGuideEntry>>(std::vector<assignmentGuideEntry>{});
  };
  std::vector<assignmentEntry> out = shapeAssignments(pluginLogger(), in, none);
  order.reserve(out.size());
  for (const assignmentEntry& e : out) {
    // The keys are joined with a separator, so an empty one still shows as a gap and each row
    // tells which keys decided its place.
    order.push_back(e.assigned_at + "|" + e.target_type + "|" + e.target_id + "|" + e.track_id +
                    "|" + e.rule_id);
  }
  // The latest instant leads. Four entries share 2030-01-01T00:00:00Z: "guide" goes before "path",
  // then the empty track before "t", then rule "1" before "2", and the written milliseconds make
  // no difference. Those without a usable time follow by target, so "bad" with ID "a" precedes the
  // empty times with ID "z"; sorted by text, the empty ones would come first.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "2030-01-02T00:00:00Z|path|z||",
                       "2030-01-01T00:00:00Z|guide|b||1",
                       "2030-01-01T00:00:00.000Z|guide|b||2",
                       "2030-01-01T00:00:00Z|guide|b|t|",
                       "2030-01-01T00:00:00Z|path|a||",
                       "bad|guide|a||",
                       "|guide|z||",
                       "|guide|z||",
                   }));
}

}  // namespace
}  // namespace plugin
