/*
 * Drives the plain create road of the completion write route through a fake host and compares
 * whole answers, stored records, log lines and calls to the satisfaction step. The tests follow a
 * request through its gates: method, caller's token, structural setup and write rate, then body,
 * spec and the create itself. Each gate is proved by sending a request that would also fail a
 * later one and checking which refusal comes back. The later tests inject host faults and check
 * which become a retryable answer, which a refusal, and which a success because the record was
 * stored after all.
 */
#include "pkg/plugin/completion_records_create.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_write_testing.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using base::Json;
using completiontest::CountingLister;
using completiontest::SatisfactionRecorder;
using completiontest::TimeText;
using completiontest::WriteBody;

// Adds nothing to the shared fixture; the subclass only gives these tests a suite name of their
// own.
class CompletionCreateRouteTest : public completiontest::CompletionWriteRouteTest {};

// Compared byte for byte inside answers, so member order and the absence of spaces matter. The
// adjacent raw literals join into one line of JSON.
constexpr char kIdentityDiag[] =
    R"({"stage":"identity","resource":"completionrecords","operation":"create",)"
    R"("outcome":"error","reason":"identity-unavailable","cacheAgeMs":0})";
// The reason in here stays "proxy-unavailable" whichever structural gap was hit; the outer "error"
// member is what tells a missing toggle from a missing credential.
constexpr char kConfigDiag[] =
    R"({"stage":"configuration","resource":"completionrecords","operation":"create",)"
    R"("outcome":"error","reason":"proxy-unavailable","cacheAgeMs":0})";

TEST_F(CompletionCreateRouteTest, OnlyUpperCasePostIsServed) {
  // The lower-case "post" shows that the method is matched by exact case. The body is a valid one,
  // so only the method can cause the refusal.
  for (const char* method : {"GET", "post", "PUT"}) {
    SCOPED_TRACE(method);
    routetest::RouteAnswer a = Call(method, kRoute, WriteBody());
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "Method not allowed\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(CompletionCreateRouteTest, CallersWithoutTokenAreRefusedBeforeTheLimiter) {
  devhost::CallOptions anonymous;
  anonymous.id_token = "";
  // Twenty-five calls are more than the twenty one user may make in a burst. If refused callers
  // were charged, a late call would answer 429 and stop the loop.
  for (int i = 0; i < 25; ++i) {
    routetest::RouteAnswer a = Call("POST", kRoute, WriteBody(), anonymous);
    ASSERT_EQ(a.status, 401) << "call " << i;
    EXPECT_EQ(a.body,
              std::string(R"({"error":"unauthenticated","diagnostics":)") + kIdentityDiag + "}\n");
  }
  // A rejected token is no better.
  devhost::CallOptions forged;
  forged.token_options.signer = devhost::IdTokenSigner::kUnpublished;
  EXPECT_EQ(Call("POST", kRoute, WriteBody(), forged).status, 401);
  // Both of these gates log a line when they refuse, so two empty results show that the refused
  // calls ended before reaching either.
  EXPECT_TRUE(LogEntries("completion write route unavailable (structural)").empty());
  EXPECT_TRUE(LogEntries("completion write rate-limited (local)").empty());
  EXPECT_EQ(Creates(), 0u);
  // The refusals spent no token of the verified caller.
  EXPECT_EQ(Call("POST", kRoute, WriteBody()).status, 201);
}

TEST_F(CompletionCreateRouteTest, TheTwentyFirstWriteOfOneUserIsLimited) {
  // Bodies that fail validation: the limiter is asked before the body is read.
  const std::string invalid = WriteBody({{"source", Json::String("Manual")}});
  // Taken before the first token is spent, so the measured time can only overstate how long the
  // bucket had to refill.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // Each of these invalid bodies costs a token although nothing is written, which is what
    // empties the bucket.
    ASSERT_EQ(Call("POST", kRoute, invalid, As("user:limited")).status, 400) << "call " << i;
  }
  // The bucket refills a token a second on the real clock: a slow machine may earn one.
  routetest::RouteAnswer limited;
  int refilled = 0;
  // Each further 400 means one more token was earned since the start. The loop gives up after
  // five; `limited` then still holds a 400 and the 429 check below fails instead of the test
  // running on.
  for (; refilled < 5; ++refilled) {
    limited = Call("POST", kRoute, invalid, As("user:limited"));
    if (limited.status != 400) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The cast drops the fraction, as whole tokens need whole seconds: after 0.4 s no extra call may
  // pass, after 2.9 s at most two. A larger count would mean a bucket bigger than twenty or a
  // faster refill.
  EXPECT_LE(refilled, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "1");
  EXPECT_EQ(limited.body, "{\"error\":\"rate-limited\"}\n");
  EXPECT_EQ(LogEntries("completion write rate-limited (local)").size(), 1u);
  // Another user has a bucket of their own.
  EXPECT_EQ(Call("POST", kRoute, WriteBody(), As("user:other")).status, 201);
  // The single create belongs to the other user; the 400 and 429 answers never reached the host.
  EXPECT_EQ(Creates(), 1u);
}

TEST_F(CompletionCreateRouteTest, StructuralGapsAnswer404BeforeTheBodyIsRead) {
  auto no_toggle = [](pluginv2::PluginContext& pc) {
    pc.mutable_norvaleconfig()->erase("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE");
  };
  auto no_credential = [](pluginv2::PluginContext& pc) {
    pc.mutable_appinstancesettings()->mutable_decryptedsecurejsondata()->erase("accessToken");
    // Raising the update time makes the edited settings differ in age as well as content, so they
    // do not look like the unchanged settings that other calls carry.
    pc.mutable_appinstancesettings()->set_lastupdatedms(pc.appinstancesettings().lastupdatedms() +
                                                        1);
  };
  auto no_namespace = [](pluginv2::PluginContext& pc) { pc.set_namespace_(""); };
  struct Case {
    const char* name;
    std::function<void(pluginv2::PluginContext&)> edit;
    int status;
    std::string body;
  };
  const std::string failure_404 = R"({"error":"backend-unavailable","diagnostics":)";
  const Case cases[] = {
      {"toggle off", no_toggle, 404, failure_404 + kConfigDiag + "}\n"},
      {"no credential", no_credential, 404,
       std::string(R"({"error":"obo-unavailable","diagnostics":)") + kConfigDiag + "}\n"},
      // Without a namespace the caller's token cannot be bound to a stack.
      {"no namespace", no_namespace, 404,
       std::string(R"({"error":"identity-unverifiable","diagnostics":)") + kIdentityDiag + "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user for each case gives each its own bucket, so no case can be turned into a 429 by the
    // calls before it.
    devhost::CallOptions opts = As(std::string("user:") + c.name);
    opts.edit_context = c.edit;
    // This text would answer 400 "invalid request body" if it were parsed. Getting the structural
    // answer instead shows that the body was not looked at first.
    routetest::RouteAnswer a = Call("POST", kRoute, "{not json", opts);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  std::vector<Json> lines = LogEntries("completion write route unavailable (structural)");
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[0].StringAt("reason"), "backend-unavailable");
  EXPECT_EQ(lines[0].StringAt("namespace"), up().namespace_());
  EXPECT_EQ(lines[1].StringAt("reason"), "obo-unavailable");
  EXPECT_EQ(lines[2].StringAt("reason"), "identity-unverifiable");
  // With no namespace to report, the log line leaves the member out rather than carrying an empty
  // text.
  EXPECT_EQ(lines[2].Find("namespace"), nullptr);
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(CompletionCreateRouteTest, ValidationTableFirstFailureWins) {
  // Read once, so that all time rows are offsets from the same instant. Six minutes ahead leaves
  // ample room for the rows before it to run without the time slipping into the accepted range.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Rows with two faults pin the order of the checks. A guideId of 257 bytes together with source
  // "Manual" must report the length, as 257 is over the limit of 256 and ids are checked before
  // the source. Likewise a bad source is reported before a bad category. Reordering the validation
  // changes the message clients see, even when the same bodies are refused.
  const Case cases[] = {
      {"not json", "{\"guideId\":", "invalid request body"},
      {"two objects", WriteBody() + "{}", "invalid request body"},
      {"percent as text", WriteBody({{"completionPercent", Json::String("50")}}),
       "invalid request body"},
      {"too large", WriteBody({{"guideTitle", Json::String(std::string(65536, 'x'))}}),
       "invalid request body"},
      {"no guide id", WriteBody({{"guideId", Json()}}), "guideId and guideSource are required"},
      {"blank key", WriteBody({{"idempotencyKey", Json::String("   ")}}),
       "idempotencyKey is required"},
      {"long guide id and bad source",
       WriteBody(
           {{"guideId", Json::String(std::string(257, 'g'))}, {"source", Json::String("Manual")}}),
       "guideId exceeds 256 bytes"},
      {"title with tab", WriteBody({{"guideTitle", Json::String("a\tb")}}),
       "guideTitle contains control characters"},
      {"bad source and category",
       WriteBody({{"source", Json::String("")}, {"guideCategory", Json::String("x")}}),
       "invalid source"},
      {"bad category", WriteBody({{"guideCategory", Json::String("Interactive")}}),
       "invalid guideCategory"},
      {"bad platform", WriteBody({{"platform", Json::String("enterprise")}}), "invalid platform"},
      {"percent 101", WriteBody({{"completionPercent", Json::Int(101)}}),
       "completionPercent out of range"},
      {"attempt id with space", WriteBody({{"attemptId", Json::String(" a1")}}),
       "invalid attemptId"},
      {"attempt start ahead",
       WriteBody({{"attemptId", Json::String("a1")},
                  {"attemptStartedAt", Json::String(TimeText(now + std::chrono::minutes(6)))}}),
       "invalid attemptStartedAt"},
      {"empty completedAt of an attempt",
       WriteBody({{"attemptId", Json::String("a1")}, {"completedAt", Json::String("")}}),
       "completedAt is not a valid RFC 3339 timestamp"},
      {"completedAt ahead",
       WriteBody({{"completedAt", Json::String(TimeText(now + std::chrono::minutes(6)))}}),
       "completedAt is in the future"},
      {"completedAt too old",
       WriteBody({{"completedAt", Json::String(TimeText(now - std::chrono::hours(24 * 31)))}}),
       "completedAt is too far in the past"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes as a new user, so the table can grow past twenty rows without the limiter
    // answering in place of the validation.
    routetest::RouteAnswer a = Call("POST", kRoute, c.body, As("user:v" + std::to_string(n++)));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_EQ(up().resource_api().RequestsTo("", "/apis/").size(), 0u);
}

TEST_F(CompletionCreateRouteTest, TheSameCompletionTwiceIsCreatedOnce) {
  // Has to exist before the first call, because it records the satisfaction calls made while the
  // route runs.
  SatisfactionRecorder seam;
  routetest::RouteAnswer first;
  routetest::RouteAnswer second;
  EXPECT_TRUE(Invalidates([&] { first = Call("POST", kRoute, WriteBody()); }));
  // The repeat stores nothing new, yet it must invalidate just as the first write does.
  EXPECT_TRUE(Invalidates([&] { second = Call("POST", kRoute, WriteBody()); }));
  // The name depends on the user and the idempotency key alone. Sending the same pair again
  // therefore aims at the same object, and the host answers the second create with 409.
  const std::string name = completionRecordName("user:1", "key-1");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "{\"name\":\"" + name + "\"}\n");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);
  // Counts create requests that reached the host, not records stored: the one answered 409 is
  // included.
  EXPECT_EQ(Creates(), 2u);
  // The host's 409 writes no failure line.
  EXPECT_TRUE(LogEntries("Stridewell proxy operation failed").empty());
  EXPECT_EQ(LogEntries("completion record created").size(), 2u);

  std::optional<Json> stored = Stored("completionrecords", name);
  ASSERT_TRUE(stored.has_value());
  const Json* spec = stored->Find("spec");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->StringAt("userId"), "user:1");
  EXPECT_EQ(spec->StringAt("userLogin"), "admin");
  EXPECT_EQ(spec->Find("durationSeconds")->text(), "61");
  EXPECT_EQ(spec->Find("orgId")->text(), std::to_string(up().org_id()));
  EXPECT_EQ(spec->StringAt("stackNamespace"), up().namespace_());
  // The plain create leaves the member out altogether instead of storing an empty map.
  EXPECT_EQ(stored->Find("metadata")->Find("annotations"), nullptr);

  std::vector<satisfactionCall> calls = seam.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].source, satisfactionSource::written);
  // The source is the only thing that tells the satisfaction step a repeat from a first write; the
  // record it receives has the same content both times.
  EXPECT_EQ(calls[1].source, satisfactionSource::alreadyExisted);
  for (const satisfactionCall& c : calls) {
    EXPECT_EQ(c.user_id, "user:1");
    EXPECT_EQ(c.ns, up().namespace_());
    EXPECT_EQ(c.record.guide_id, "explore-logs");
    EXPECT_EQ(c.record.guide_source, "docs");
    EXPECT_EQ(c.record.guide_title, "Explore logs");
    EXPECT_EQ(c.record.guide_category, "interactive");
    EXPECT_EQ(c.record.source, "manual");
    EXPECT_EQ(c.record.completion_percent, 100);
    EXPECT_FALSE(c.record.completed_at.empty());
    // Only the nine members the step reads.
    EXPECT_TRUE(c.record.user_login.empty());
    EXPECT_TRUE(c.record.recorded_at.empty());
    EXPECT_EQ(c.record.duration_seconds, 0);
  }
}

TEST_F(CompletionCreateRouteTest, AReusedKeyForAnotherGuideIsNotTakenAsStored) {
  SatisfactionRecorder seam;
  ASSERT_EQ(Call("POST", kRoute, WriteBody()).status, 201);
  routetest::RouteAnswer again =
      Call("POST", kRoute, WriteBody({{"guideId", Json::String("other-guide")}}));
  // The reused key gives the same name and so a 409, which still counts as created. The stored
  // record keeps "explore-logs", while the satisfaction step is handed the guide of this request,
  // "other-guide", not the one read from the host.
  EXPECT_EQ(again.status, 201);
  std::optional<Json> stored = Stored("completionrecords", completionRecordName("user:1", "key-1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Find("spec")->StringAt("guideId"), "explore-logs");
  std::vector<satisfactionCall> calls = seam.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].record.guide_id, "other-guide");
  EXPECT_EQ(calls[1].source, satisfactionSource::alreadyExisted);
}

// Builds the expected diagnostic in the exact member order of the answer. Pass status 0 when the
// host gave no answer: "upstreamStatus" is then left out, not written as 0. For example
// ("timeout", 0) ends in "reason":"timeout","cacheAgeMs":0}.
std::string CreateDiag(std::string_view reason, int status,
                       std::string_view stage = "app-platform") {
  std::string d = R"({"stage":")" + std::string(stage) +
                  R"(","resource":"completionrecords","operation":"create","outcome":"error",)"
                  R"("reason":")" +
                  std::string(reason) + "\"";
  if (status != 0) d += ",\"upstreamStatus\":" + std::to_string(status);
  return d + ",\"cacheAgeMs\":0}";
}

TEST_F(CompletionCreateRouteTest, UpstreamFailuresMapToRetryOrRefusal) {
  SatisfactionRecorder seam;
  struct Case {
    const char* name;
    int upstream;
    std::string retry_after;  // the upstream's
    int status;
    std::string want_retry_after;
    std::string body;
    const char* log;
  };
  auto unavailable = [](std::string_view diag) {
    return R"({"error":"completion-write-unavailable","diagnostics":)" + std::string(diag) + "}\n";
  };
  auto rejected = [](std::string_view diag) {
    return R"({"error":"completion-write-rejected","diagnostics":)" + std::string(diag) + "}\n";
  };
  const char* transient = "completion write transient upstream failure";
  // Three groups of rows. Statuses 408, 429 and 5xx pass through with the upstream's wait, or "30"
  // if it sent none. Statuses below 400 become 502, while the diagnostic keeps the real one: 302
  // answers 502 with "upstreamStatus":302. The remaining 4xx pass through as refusals without a
  // wait, so the "9" sent with the 422 is dropped.
  const Case cases[] = {
      {"500 with its own wait", 500, "7", 500, "7", unavailable(CreateDiag("http-error", 500)),
       transient},
      {"503", 503, "", 503, "30", unavailable(CreateDiag("http-error", 503)), transient},
      {"502", 502, "", 502, "30", unavailable(CreateDiag("http-error", 502)), transient},
      {"408", 408, "", 408, "30", unavailable(CreateDiag("http-error", 408)), transient},
      {"429", 429, "3", 429, "3", unavailable(CreateDiag("http-error", 429)), transient},
      {"302", 302, "", 502, "30", unavailable(CreateDiag("http-error", 302)), transient},
      {"204", 204, "", 502, "30", unavailable(CreateDiag("http-error", 204)), transient},
      {"422", 422, "9", 422, "", rejected(CreateDiag("http-error", 422)),
       "completion write terminal upstream failure"},
      {"404", 404, "", 404, "", rejected(CreateDiag("http-error", 404)),
       "completion write terminal upstream failure"},
      {"401", 401, "", 401, "", rejected(CreateDiag("authentication-failed", 401)),
       "completion write unauthorized upstream (minted credential rejected, retried)"},
      {"403", 403, "", 403, "", rejected(CreateDiag("authorization-denied", 403)),
       "completion write forbidden upstream (disarms client, records retained)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up().resource_api().InjectFault({"POST", CollectionPath()}, 1,
                                    // No body where the status allows none.
                                    {.status = c.upstream,
                                     .body = c.upstream == 204 || c.upstream == 302 ? "" : "{}",
                                     .retry_after = c.retry_after});
    // Seven rows share the transient message, so the lines are counted before and after the call.
    // The difference, which must be one, belongs to this row.
    const size_t lines_before = LogEntries(c.log).size();
    routetest::RouteAnswer a =
        Call("POST", kRoute, WriteBody(), As("user:u" + std::to_string(n++)));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Retry-After"), c.want_retry_after);
    EXPECT_EQ(a.body, c.body);
    std::vector<Json> lines = LogEntries(c.log);
    ASSERT_EQ(lines.size(), lines_before + 1);
    // The log carries the upstream's status, not the one answered: for the 302 row it says 302
    // while the client got 502.
    EXPECT_EQ(lines.back().Find("status")->text(), std::to_string(c.upstream));
  }
  // After all the failed writes, neither the satisfaction step nor the "created" line may have
  // been reached.
  EXPECT_TRUE(seam.calls().empty());
  EXPECT_TRUE(LogEntries("completion record created").empty());
}

TEST_F(CompletionCreateRouteTest, AFailedTokenExchangeIsTransient) {
  // Every try of the exchange fails.
  up().auth().InjectFault({"POST", "/v1/sign-access-token"}, 100, {.status = 500, .body = "{}"});
  routetest::RouteAnswer a = Call("POST", kRoute, WriteBody());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Retry-After"), "30");
  // No request for the record was sent, so there is no upstream status, and the stage names the
  // exchange instead of the app platform.
  EXPECT_EQ(a.body, R"({"error":"completion-write-unavailable","diagnostics":)" +
                        CreateDiag("token-exchange-failed", 0, "token-exchange") + "}\n");
  std::vector<Json> lines =
      LogEntries("completion write token exchange failed (transient, retried)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].StringAt("@level"), "warn");
  EXPECT_EQ(lines[0].StringAt("reason"), "token-exchange-failed");
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(CompletionCreateRouteTest, AnUnansweredCreateIsTransient) {
  // The create outlives the call's deadline: no upstream status.
  up().resource_api().InjectFault({"POST", CollectionPath()}, 1,
                                  {.delay = std::chrono::milliseconds(3000)});
  devhost::CallOptions opts;
  // Half of the injected delay, so the deadline passes while the host is still holding its answer,
  // with a wide margin on a slow machine.
  opts.timeout = std::chrono::milliseconds(1500);
  routetest::RouteAnswer a = Call("POST", kRoute, WriteBody(), opts);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Retry-After"), "30");
  EXPECT_EQ(a.body, R"({"error":"completion-write-unavailable","diagnostics":)" +
                        CreateDiag("timeout", 0) + "}\n");
  std::vector<Json> lines = LogEntries("completion write transient (no upstream status)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].StringAt("reason"), "timeout");
}

TEST_F(CompletionCreateRouteTest, AnAnswerLostAfterTheWriteIsRetriedIntoACreated) {
  // The host stores the record, but its answer never arrives.
  up().resource_api().InjectFault({"POST", CollectionPath()}, 1, {.drop_answer = true});
  routetest::RouteAnswer lost = Call("POST", kRoute, WriteBody());
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.Header("Retry-After"), "30");
  // The answer matches that of a timed-out create except for the reason, "network-error" in place
  // of "timeout".
  EXPECT_EQ(lost.body, R"({"error":"completion-write-unavailable","diagnostics":)" +
                           CreateDiag("network-error", 0) + "}\n");
  const std::string name = completionRecordName("user:1", "key-1");
  // The client was told 503 although the record exists. This is why a 409 on the retry has to
  // count as created: an error would leave the client retrying a write that had already succeeded.
  EXPECT_TRUE(Stored("completionrecords", name).has_value());
  // The client's retry finds the record stored and gets its name.
  routetest::RouteAnswer retried = Call("POST", kRoute, WriteBody());
  EXPECT_EQ(retried.status, 201);
  EXPECT_EQ(retried.body, "{\"name\":\"" + name + "\"}\n");
}

TEST_F(CompletionCreateRouteTest, NoUpstreamStatusBelow400IsPassedOn) {
  for (int upstream : {101, 199, 200, 304}) {
    SCOPED_TRACE(upstream);
    // Hands a ready-made error straight to the failure writer, bypassing the route, so these
    // statuses are tested without a host or HTTP client having to deliver them as failed creates.
    routetest::RouteAnswer a = CallHandler(
        [upstream](App& app, sdk::httpadapter::ResponseWriter& w,
                   const sdk::httpadapter::Request& r) {
          writeCompletionUpstreamError(app, w, r,
                                       AppPlatformUpstreamError(upstream, "", "unexpected"));
        },
        "POST", kRoute);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.Header("Retry-After"), "30");
    EXPECT_EQ(a.body, R"({"error":"completion-write-unavailable","diagnostics":)" +
                          CreateDiag("http-error", upstream) + "}\n");
  }
}

// The decision rests on the upstream error's own status, found even under a wrapping message. A
// general error with the code kAlreadyExists and the text "409" does not count, nor does an empty
// error.
TEST(IsAlreadyExistsUpstreamTest, OnlyAnUpstream409) {
  EXPECT_TRUE(isAlreadyExistsUpstream(AppPlatformUpstreamError(409, "", "exists")));
  EXPECT_TRUE(isAlreadyExistsUpstream(
      AppPlatformUpstreamError(409, "", "exists").Wrap("completion attempt")));
  EXPECT_FALSE(isAlreadyExistsUpstream(AppPlatformUpstreamError(422, "", "invalid")));
  EXPECT_FALSE(isAlreadyExistsUpstream(base::Error::New(base::Code::kAlreadyExists, "409")));
  EXPECT_FALSE(isAlreadyExistsUpstream(base::Error()));
}

TEST_F(CompletionCreateRouteTest, ATokenWithoutUsernameIsStoredWithoutLogin) {
  devhost::CallOptions opts;
  opts.token_options.extra_claims = {{"username", Json::String("")}};
  EXPECT_EQ(Call("POST", kRoute, WriteBody(), opts).status, 201);
  EXPECT_EQ(
      LogEntries("completion write: ID token carried no username claim, omitting userLogin").size(),
      1u);
  std::optional<Json> stored = Stored("completionrecords", completionRecordName("user:1", "key-1"));
  ASSERT_TRUE(stored.has_value());
  // The fallback "absent" separates a missing member from an empty one. Getting "" shows that
  // userLogin is present in the stored spec and holds an empty text.
  EXPECT_EQ(stored->Find("spec")->StringAt("userLogin", "absent"), "");
}

}  // namespace
}  // namespace plugin
