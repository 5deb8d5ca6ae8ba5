// Runs under ThreadSanitizer.
#include "pkg/plugin/completion_records_attempt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_write_testing.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

using base::Error;
using base::Json;
using completiontest::SatisfactionRecorder;
using completiontest::TimeText;
using completiontest::WriteBody;

// Builds the body of an upstream 422 as a Status object. `causes` is spliced in as raw JSON, so it
// must be a complete array, "[]" for none. The other members stay fixed, which lets a case vary
// the causes alone.
std::string Status422(std::string_view causes) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
         R"("message":"invalid","reason":"Invalid","details":{"name":"x","kind":"completionrecords",)"
         R"("causes":)" +
         std::string(causes) + R"(},"code":422})";
}
// The one cause that marks a schema still demanding the finish. The predicate's table and the
// route test share it, so both judge the same reply.
constexpr char kCompletedAtRequired[] =
    R"([{"reason":"FieldValueRequired","message":"Required value","field":"spec.completedAt"}])";

// The rows wanted false depart from the accepted row in one respect, such as the status, the
// Status reason, the field of the cause or the type of the error.
TEST(IsSchemaNotReadyTest, OnlyCausesThatRequireCompletedAt) {
  const std::string two_required = R"([{"reason":"FieldValueRequired","field":"spec.completedAt"},)"
                                   R"({"reason":"FieldValueRequired","field":"spec.completedAt"}])";
  // One cause qualifies and the other does not: a single match is not enough.
  const std::string mixed = R"([{"reason":"FieldValueRequired","field":"spec.completedAt"},)"
                            R"({"reason":"FieldValueInvalid","field":"spec.guideId"}])";
  // The find hits the Status object's own reason, which precedes the causes, and 18 is the length
  // of that quoted pair: 8 for the key, 1 for the colon, 9 for the value.
  std::string other_reason = Status422(kCompletedAtRequired);
  other_reason.replace(other_reason.find(R"("reason":"Invalid")"), 18, R"("reason":"BadRequest")");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The wrapped row needs the predicate to look through added context to the upstream error
  // beneath. The last row carries the same JSON as plain error text, so the type of the error
  // decides, not its message.
  const Case cases[] = {
      {"one cause", AppPlatformUpstreamError(422, "", "m", Status422(kCompletedAtRequired)), true},
      {"two such causes", AppPlatformUpstreamError(422, "", "m", Status422(two_required)), true},
      {"wrapped",
       AppPlatformUpstreamError(422, "", "m", Status422(kCompletedAtRequired))
           .Wrap("completion attempt"),
       true},
      {"mixed causes", AppPlatformUpstreamError(422, "", "m", Status422(mixed)), false},
      {"no causes", AppPlatformUpstreamError(422, "", "m", Status422("[]")), false},
      {"other field",
       AppPlatformUpstreamError(
           422, "", "m", Status422(R"([{"reason":"FieldValueRequired","field":"spec.guideId"}])")),
       false},
      {"other Status reason", AppPlatformUpstreamError(422, "", "m", other_reason), false},
      {"other status", AppPlatformUpstreamError(400, "", "m", Status422(kCompletedAtRequired)),
       false},
      {"no body", AppPlatformUpstreamError(422, "", "m"), false},
      {"not json", AppPlatformUpstreamError(422, "", "m", "unprocessable"), false},
      {"not upstream", Error::New(Status422(kCompletedAtRequired)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSchemaNotReady(c.err), c.want);
  }
}

// A stored object as the host may hold it: server-owned metadata, members the app does not
// know, and numbers that only their exact text keeps.
std::string StoredObject(std::string_view spec_tail = {}) {
  return R"({"apiVersion":")" + AppGroupVersion() +
         R"(","kind":"CompletionRecord","metadata":{"name":"completion-1","namespace":"default",)"
         R"("uid":"u-1","resourceVersion":"17","generation":3,)"
         R"("managedFields":[{"manager":"other","operation":"Update","time":"2025-01-01T00:00:00Z"}],)"
         R"("annotations":{")" +
         AttemptStartedAtAnnotation() +
         R"(":"2025-01-01T00:00:00Z","example.com/note":"kept"}},)"
         R"("spec":{"guideId":"explore-logs","guideSource":"docs","guideTitle":"Old title",)"
         R"("pathId":"","source":"objectives","durationSeconds":0,"completionPercent":30,)"
         R"("guideCategory":"interactive","platform":"oss","userId":"user:1","userLogin":"admin",)"
         R"("userDisplayName":"Avery Admin","recordedAt":"2025-01-01T00:00:00Z","orgId":1,)"
         R"("stackNamespace":"default","schemaVersion":1,"weight":1.0,"scale":1e3,)"
         R"("big":12345678901234567890,"extra":{"list":[1.0,"\u003ca\u0026b\u003e"]})" +
         std::string(spec_tail) + R"(},"status":{"reviewed":true,"score":1e3}})";
}

// Edits the stored text by hand into the expected result and compares strings, not trees, so a
// moved member, a reformatted number or a changed escape fails as surely as a wrong value.
TEST(MergeAttemptUpdateTest, KeepsEverythingItDoesNotSetByteForByte) {
  base::Result<storedCompletionRecord> stored = decodeStoredCompletionRecord(StoredObject());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  // Starting from the stored spec means that only the fields assigned below differ from what was
  // read.
  completionRecordWriteSpec update = stored->spec;
  update.completion_percent = 60;
  update.recorded_at = "2025-01-02T00:00:00Z";
  update.guide_title = "New title";
  update.path_id = "path-a";
  update.platform = "cloud";
  // Never merged: the owner, the guide and the record's origin.
  update.guide_id = "another";
  update.user_id = "user:2";
  update.org_id = 9;
  update.schema_version = 2;
  update.completed_at = "2025-01-02T00:00:00Z";  // a partial report does not set it
  update.source = "manual";

  // The merged object comes out without managedFields, so that member is cut from the expected
  // text first, together with its trailing comma to keep the JSON well formed.
  std::string want = StoredObject();
  want.erase(want.find(R"("managedFields")"),
             std::string(R"("managedFields":[{"manager":"other","operation":"Update",)"
                         R"("time":"2025-01-01T00:00:00Z"}],)")
                 .size());
  // Replaces the first match only, so `from` includes the key: the bare time of recordedAt also
  // stands in the annotation and would be hit there first. A failed ASSERT leaves just the lambda;
  // the test itself runs on.
  auto replace = [&want](std::string_view from, std::string_view to) {
    const size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace(R"("guideTitle":"Old title")", R"("guideTitle":"New title")");
  replace(R"("pathId":"")", R"("pathId":"path-a")");
  replace(R"("completionPercent":30)", R"("completionPercent":60)");
  replace(R"("platform":"oss")", R"("platform":"cloud")");
  replace(R"("recordedAt":"2025-01-01T00:00:00Z")", R"("recordedAt":"2025-01-02T00:00:00Z")");
  EXPECT_EQ(mergeAttemptUpdate(*stored, update).Encode(), want);

  // At 100 the finish is merged too, in place.
  update.completion_percent = 100;
  // `source` has been "manual" in the update since the first merge but shows only now, because
  // reaching 100 is what lets the finish members through.
  update.duration_seconds = 75;
  replace(R"("completionPercent":60)", R"("completionPercent":100)");
  replace(R"("source":"objectives","durationSeconds":0)",
          R"("source":"manual","durationSeconds":75)");
  // The merge reads from `stored` again, still at 30 percent, and not from the first result. Both
  // merges apply the same title, path, platform and time, so the edits already made to `want`
  // still hold.
  const std::string done = mergeAttemptUpdate(*stored, update).Encode();
  // "completedAt" was absent, so it is appended after the members that were there.
  const std::string spec_end = R"("extra":{"list":[1.0,"\u003ca\u0026b\u003e"]})";
  // Matching the whole last member pins the place: the new one goes before the brace that closes
  // the spec, ahead of "status".
  replace(spec_end, spec_end + R"(,"completedAt":"2025-01-02T00:00:00Z")");
  EXPECT_EQ(done, want);
}

// The stored object has no spec at all, which still decodes; the merge then has to build one.
TEST(MergeAttemptUpdateTest, ASpecThatIsNotAnObjectIsReplaced) {
  base::Result<storedCompletionRecord> stored = decodeStoredCompletionRecord(
      R"({"apiVersion":"a","kind":"CompletionRecord","metadata":{"resourceVersion":"5"}})");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  completionRecordWriteSpec update;
  update.completion_percent = 40;
  update.recorded_at = "r";
  // Unset texts are written as empty strings, not left out, and at 40 percent there is no
  // completedAt, source or durationSeconds.
  EXPECT_EQ(mergeAttemptUpdate(*stored, update).Encode(),
            R"({"apiVersion":"a","kind":"CompletionRecord","metadata":{"resourceVersion":"5"},)"
            R"("spec":{"completionPercent":40,"recordedAt":"r","guideTitle":"",)"
            R"("guideCategory":"","pathId":"","userLogin":"","userDisplayName":"",)"
            R"("platform":""}})");
}

// Drives the POST route against a test host and looks at both sides: the reply the client gets,
// and the requests and objects the host ends up with. The helpers fix user "user:1" and attempt
// "a1", so repeated reports meet the same record.
class CompletionAttemptRouteTest : public completiontest::CompletionWriteRouteTest {
 protected:
  // An attempt report of `percent` for attempt "a1" of the standard guide.
  static std::string Report(int percent, std::vector<Json::Member> more = {}) {
    more.push_back({"completionPercent", Json::Int(percent)});
    more.push_back({"attemptId", Json::String("a1")});
    return WriteBody(more);
  }
  // The name comes from user and attempt alone; the guide has no part in it, which is how a report
  // for another guide can reach an existing record.
  std::string AttemptName() { return completionAttemptRecordName("user:1", "a1"); }
  // Counts the reads the host saw. An upsert reads once per try, so the number tells how many
  // tries were made.
  size_t Gets() { return up().resource_api().RequestsTo("GET", ObjectPath(AttemptName())).size(); }
  size_t Replaces() {
    return up().resource_api().RequestsTo("PUT", ObjectPath(AttemptName())).size();
  }
  // The route ends its JSON with a newline. The name is put in unescaped, so it must hold no
  // character that JSON escapes.
  std::string NameBody() { return "{\"name\":\"" + AttemptName() + "\"}\n"; }
  Json StoredSpec() {
    std::optional<Json> stored = Stored("completionrecords", AttemptName());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty value goes back.
    if (!stored) {
      ADD_FAILURE() << "no attempt record";
      return {};
    }
    // Returned by value, because the tree it belongs to ends with this function.
    return *stored->Find("spec");
  }
};

// Follows one record through reports of 30, 60, 45, 100 and 100 again, checking along the way the
// reply, the stored spec and whether the index is dropped.
TEST_F(CompletionAttemptRouteTest, ProgressRisesAndNeverFalls) {
  // Set up before the first report, so that it would also catch a call made for a partial; none is
  // expected until 100.
  SatisfactionRecorder seam;
  // An hour back keeps it distinct from the times of later requests, so a start that was
  // overwritten would show.
  const std::string started = TimeText(std::chrono::system_clock::now() - std::chrono::hours(1));
  routetest::RouteAnswer a;

  EXPECT_TRUE(Invalidates([&] {
    a = Call("POST", kRoute, Report(30, {{"attemptStartedAt", Json::String(started)}}));
  }));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, NameBody());
  Json spec = StoredSpec();
  EXPECT_EQ(spec.Find("completionPercent")->text(), "30");
  // Below 100 the overrides apply: no finish, source "objectives" and a duration of 0. "manual"
  // and 61 appear only at 100 further down.
  EXPECT_EQ(spec.Find("completedAt"), nullptr);
  EXPECT_EQ(spec.StringAt("source"), "objectives");
  EXPECT_EQ(spec.Find("durationSeconds")->text(), "0");
  auto annotation = [&] {
    return Stored("completionrecords", AttemptName())
        ->Find("metadata")
        ->Find("annotations")
        ->StringAt(AttemptStartedAtAnnotation());
  };
  EXPECT_EQ(annotation(), started);
  EXPECT_EQ(Creates(), 1u);

  // No start is sent this time; the annotation written at creation has to survive this replace.
  EXPECT_TRUE(Invalidates([&] { a = Call("POST", kRoute, Report(60)); }));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, NameBody());
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), "60");

  // Lower progress writes nothing and leaves the index as it is.
  const size_t replaces = Replaces();
  EXPECT_FALSE(Invalidates([&] { a = Call("POST", kRoute, Report(45)); }));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, NameBody());
  EXPECT_EQ(Replaces(), replaces);
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), "60");
  EXPECT_TRUE(seam.calls().empty());

  // Going from 60 to 100 is a replace, so the reply is 200, but it also stores the finish and
  // hands the record to the satisfaction step as `written`.
  EXPECT_TRUE(Invalidates([&] { a = Call("POST", kRoute, Report(100)); }));
  EXPECT_EQ(a.status, 200);
  spec = StoredSpec();
  EXPECT_EQ(spec.Find("completionPercent")->text(), "100");
  EXPECT_FALSE(spec.StringAt("completedAt").empty());
  EXPECT_EQ(spec.StringAt("source"), "manual");
  EXPECT_EQ(spec.Find("durationSeconds")->text(), "61");
  ASSERT_EQ(seam.calls().size(), 1u);
  EXPECT_EQ(seam.calls()[0].source, satisfactionSource::written);
  EXPECT_EQ(seam.calls()[0].record.completion_percent, 100);

  // The done record again: nothing written, but the index and the step see it once more.
  const std::string done = Stored("completionrecords", AttemptName())->Encode();
  // The repeat brings a new start time. Equal progress ends the upsert before any merge, so
  // neither the start nor any other byte may change.
  EXPECT_TRUE(Invalidates([&] {
    a = Call("POST", kRoute,
             Report(100, {{"attemptStartedAt",
                           Json::String(TimeText(std::chrono::system_clock::now()))}}));
  }));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Stored("completionrecords", AttemptName())->Encode(), done);
  EXPECT_EQ(annotation(), started);
  std::vector<satisfactionCall> calls = seam.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].source, satisfactionSource::readBack);
  // The step receives the finish held in the stored record, since nothing from this request was
  // written.
  EXPECT_EQ(calls[1].record.completed_at, spec.StringAt("completedAt"));
  EXPECT_EQ(calls[1].record.guide_id, "explore-logs");

  std::vector<Json> lines = LogEntries("completion attempt written");
  ASSERT_EQ(lines.size(), 5u);
  // The outcomes are the enum's numbers. The percent logged is the reported one: the third line
  // says 45 while the record stays at 60.
  const char* outcomes[] = {"0", "1", "2", "1", "2"};
  const char* percents[] = {"30", "60", "45", "100", "100"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Find("outcome")->text(), outcomes[i]) << i;
    EXPECT_EQ(lines[i].Find("percent")->text(), percents[i]) << i;
  }
  EXPECT_EQ(Creates(), 1u);  // never the plain create
}

TEST_F(CompletionAttemptRouteTest, WithoutAStartTheFinishTimeMarksIt) {
  const std::string body = Report(20);
  routetest::RouteAnswer a = Call("POST", kRoute, body);
  EXPECT_EQ(a.status, 201);
  // The finish time is set inside the body helper, so it is read back from the very text that was
  // sent. That time serves as the start even though a report of 20 percent stores no completedAt.
  base::Result<Json> sent = base::ParseJson(body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(Stored("completionrecords", AttemptName())
                ->Find("metadata")
                ->Find("annotations")
                ->StringAt(AttemptStartedAtAnnotation()),
            sent->StringAt("completedAt"));
}

TEST_F(CompletionAttemptRouteTest, AnAttemptOfAnotherGuideIsRefused) {
  ASSERT_EQ(Call("POST", kRoute, Report(30)).status, 201);
  const std::string before = Stored("completionrecords", AttemptName())->Encode();
  // 60 is above the stored 30, so without the guide check this report would be written.
  routetest::RouteAnswer a =
      Call("POST", kRoute, Report(60, {{"guideId", Json::String("other-guide")}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"error\":\"attempt-conflict\"}\n");
  EXPECT_EQ(Stored("completionrecords", AttemptName())->Encode(), before);
  EXPECT_EQ(Replaces(), 0u);
  std::vector<Json> lines = LogEntries(
      "completion attempt write: stored record does not match the caller or guide (dropped)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].StringAt("@level"), "warn");
  EXPECT_EQ(lines[0].StringAt("name"), AttemptName());
}

TEST_F(CompletionAttemptRouteTest, ThreeLostReplacesAskTheClientToRetry) {
  ASSERT_EQ(Call("POST", kRoute, Report(30)).status, 201);
  // Drops the requests of the report that created the record, so the counts below cover only the
  // contended one.
  up().resource_api().ClearRequests();
  // Three faults match the three tries exactly. A fourth try would find them used up and succeed,
  // turning the 503 into a 200.
  up().resource_api().InjectFault(
      {"PUT", ObjectPath(AttemptName())}, 3,
      {.status = 409, .body = R"({"kind":"Status","reason":"Conflict"})"});
  routetest::RouteAnswer a = Call("POST", kRoute, Report(60));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Retry-After"), "30");
  EXPECT_EQ(a.body, "{\"error\":\"completion-write-contended\"}\n");
  // Three reads go with three replaces: a new try needs a fresh read, because the old
  // resourceVersion would lose again.
  EXPECT_EQ(Gets(), 3u);
  EXPECT_EQ(Replaces(), 3u);
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), "30");
  EXPECT_EQ(LogEntries("completion attempt write: contended, asking the client to retry").size(),
            1u);
  // A replace lost once is won on the next try.
  up().resource_api().InjectFault(
      {"PUT", ObjectPath(AttemptName())}, 1,
      {.status = 409, .body = R"({"kind":"Status","reason":"Conflict"})"});
  EXPECT_EQ(Call("POST", kRoute, Report(60)).status, 200);
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), "60");
}

TEST_F(CompletionAttemptRouteTest, ARecordDeletedBeforeItsReplaceIsCreated) {
  // The first read sees a record that is gone by the time of the replace.
  std::string stored = StoredObject();
  // 12 is the length of "completion-1". The object already has owner user:1, guide explore-logs
  // and 30 percent, so it passes the conflict check and 60 calls for a replace.
  stored.replace(stored.find("completion-1"), 12, AttemptName());
  up().resource_api().InjectFault({"GET", ObjectPath(AttemptName())}, 1,
                                  {.status = 200, .body = stored});
  routetest::RouteAnswer a = Call("POST", kRoute, Report(60));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, NameBody());
  // First try: the injected read, then a replace that the store answers with 404. Second try: a
  // read that finds nothing, then the create.
  EXPECT_EQ(Gets(), 2u);
  EXPECT_EQ(Replaces(), 1u);
  EXPECT_EQ(Creates(), 1u);
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), "60");
}

TEST_F(CompletionAttemptRouteTest, ANotFoundWithoutStatusObjectIsAFailure) {
  // Plain text instead of a Status object: such a 404 does not prove that the record is missing.
  // Taken as absence it would lead to a create, which the count of 0 below rules out.
  up().resource_api().InjectFault(
      {"GET", ObjectPath(AttemptName())}, 1,
      {.status = 404, .body = "404 page not found", .content_type = "text/plain"});
  routetest::RouteAnswer a = Call("POST", kRoute, Report(30));
  EXPECT_EQ(a.status, 404);
  // The operation reads "create" even though the failing call was a read, as the route uses one
  // operation name for its diagnostics.
  EXPECT_EQ(a.body, R"({"error":"completion-write-rejected","diagnostics":{"stage":"app-platform",)"
                    R"("resource":"completionrecords","operation":"create","outcome":"error",)"
                    R"("reason":"http-error","upstreamStatus":404,"cacheAgeMs":0}})"
                    "\n");
  EXPECT_EQ(Creates(), 0u);
  EXPECT_FALSE(Stored("completionrecords", AttemptName()).has_value());
}

// The same refusal has two meanings. A partial has no finish to give, so the client is asked to
// come back; at 100 the finish was sent, so the 422 is passed on as final.
TEST_F(CompletionAttemptRouteTest, ASchemaThatRequiresTheFinishRefusesPartialsForNow) {
  struct Case {
    const char* name;
    int percent;
    std::string upstream_body;
    int status;
    std::string body;
    std::string retry_after;
  };
  const std::string rejected =
      R"({"error":"completion-write-rejected","diagnostics":{"stage":"app-platform",)"
      R"("resource":"completionrecords","operation":"create","outcome":"error",)"
      R"("reason":"http-error","upstreamStatus":422,"cacheAgeMs":0}})"
      "\n";
  const Case cases[] = {
      {"partial", 40, Status422(kCompletedAtRequired), 503, "{\"error\":\"schema-not-ready\"}\n",
       "30"},
      {"done", 100, Status422(kCompletedAtRequired), 422, rejected, ""},
      {"partial, another cause", 40,
       Status422(R"([{"reason":"FieldValueInvalid","field":"spec.completedAt"}])"), 422, rejected,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing gets stored here, so each report finds no record and goes on to the create, where
    // its single fault waits.
    up().resource_api().InjectFault({"POST", CollectionPath()}, 1,
                                    {.status = 422, .body = c.upstream_body});
    routetest::RouteAnswer a = Call("POST", kRoute, Report(c.percent));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Retry-After"), c.retry_after);
  }
  EXPECT_EQ(
      LogEntries("completion attempt write: schema does not accept a partial yet (retried)").size(),
      1u);
  EXPECT_FALSE(Stored("completionrecords", AttemptName()).has_value());
}

TEST_F(CompletionAttemptRouteTest, TheReplaceSendsTheStoredObjectBack) {
  std::string stored = StoredObject();
  stored.replace(stored.find("completion-1"), 12, AttemptName());
  up().resource_api().InjectFault({"GET", ObjectPath(AttemptName())}, 1,
                                  {.status = 200, .body = stored});
  // The store holds no such record, so the replace needs an answer of its own; left to the store
  // it would be a 404 and a second try.
  up().resource_api().InjectFault({"PUT", ObjectPath(AttemptName())}, 1,
                                  {.status = 200, .body = "{}"});
  routetest::RouteAnswer a =
      Call("POST", kRoute, Report(60, {{"guideTitle", Json::String("Old title")}}));
  ASSERT_EQ(a.status, 200);
  std::vector<devhost::RecordedRequest> puts =
      up().resource_api().RequestsTo("PUT", ObjectPath(AttemptName()));
  ASSERT_EQ(puts.size(), 1u);
  base::Result<Json> sent = base::ParseJson(puts[0].body);
  ASSERT_TRUE(sent.ok());
  // The record time cannot be known beforehand, so it is taken from the sent body; the remaining
  // bytes are still compared in full.
  const std::string recorded_at = sent->Find("spec")->StringAt("recordedAt");
  std::string want = stored;
  const std::string managed =
      R"("managedFields":[{"manager":"other","operation":"Update","time":"2025-01-01T00:00:00Z"}],)";
  want.erase(want.find(managed), managed.size());
  want.replace(want.find(R"("completionPercent":30)"), 22, R"("completionPercent":60)");
  // The same time text occurs more than once. Including the "orgId" that follows picks recordedAt,
  // and only the 20 characters of the time itself are replaced.
  want.replace(want.find("2025-01-01T00:00:00Z\",\"orgId\""), 20, recorded_at);
  EXPECT_EQ(puts[0].body, want);
}

TEST_F(CompletionAttemptRouteTest, RacingReportsKeepTheHighestAcknowledged) {
  // 4 clients of one user (20 reports: the user's whole burst) report one attempt at once.
  const int percents[4][5] = {
      {10, 50, 35, 90, 20}, {40, 15, 70, 55, 30}, {25, 85, 60, 5, 45}, {65, 80, 75, 95, 100}};
  struct Outcome {
    int percent;
    int status;
    std::string body;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;  // guarded by mu
  std::vector<std::thread> clients;
  clients.reserve(std::size(percents));
  for (const auto& row : percents) {
    // The thread gets its own copy of the row; the rest is captured by reference and stays alive
    // until the joins below.
    clients.emplace_back([&, row] {
      for (int p : row) {
        routetest::RouteAnswer a = Call("POST", kRoute, Report(p));
        // Locked only after the reply is in, so the requests themselves overlap.
        std::lock_guard<std::mutex> lock(mu);
        outcomes.push_back({p, a.status, a.body});
      }
    });
  }
  for (std::thread& t : clients) t.join();

  int created = 0;
  int acknowledged_max = -1;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.percent);
    // A report that lost its three tries wrote nothing, so it does not count towards the maximum.
    // If 100 ends this way and 95 is acknowledged, 95 is the expected value.
    if (o.status == 503) {
      EXPECT_EQ(o.body, "{\"error\":\"completion-write-contended\"}\n");
      continue;
    }
    ASSERT_TRUE(o.status == 200 || o.status == 201) << o.status << " " << o.body;
    EXPECT_EQ(o.body, NameBody());
    created += o.status == 201 ? 1 : 0;
    acknowledged_max = std::max(acknowledged_max, o.percent);
  }
  // However many clients race to create, the name admits one; a loser gets a 409 and reads again.
  EXPECT_EQ(created, 1);
  // Checks both directions: an acknowledged percent may not be lost, and a contended one may not
  // have been stored.
  EXPECT_EQ(StoredSpec().Find("completionPercent")->text(), std::to_string(acknowledged_max));
  EXPECT_EQ(store().Objects(up().Collection("completionrecords")).size(), 1u);
}

// Equal bodies without an attempt id take the plain road. There a 409 for a taken name counts as
// success, so the duplicates answer 201 too, unlike the attempts above, where just one does.
TEST_F(CompletionAttemptRouteTest, RacingDuplicatesOfACompletionMakeOneRecord) {
  std::mutex mu;
  std::vector<routetest::RouteAnswer> answers;  // guarded by mu
  std::vector<std::thread> clients;
  clients.reserve(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      routetest::RouteAnswer a = Call("POST", kRoute, WriteBody());
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(std::move(a));
    });
  }
  for (std::thread& t : clients) t.join();
  for (const routetest::RouteAnswer& a : answers) {
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, answers[0].body);
  }
  EXPECT_EQ(store().Objects(up().Collection("completionrecords")).size(), 1u);
}

}  // namespace
}  // namespace plugin
