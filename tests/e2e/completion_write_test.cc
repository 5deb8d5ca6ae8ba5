// "/completion-records" end to end: the real executable behind the host emulator, writing
// completions and attempt reports into the fake resource API. The behaviour tables (validation,
// upstream statuses, attempt races, the merge) run in-process beside the route
// (pkg/plugin/completion_records_create_test.cc, completion_records_attempt_test.cc).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using base::Json;

// Sends completions through the emulated host to the running backend and checks the outcome in
// three places: the HTTP answer, the objects held by the fake resource API, and the backend's own
// log. Body() builds a valid request whose key, percent and attempt the tests vary, while the
// fixture's call options decide which user the call is made for, or that it carries no identity.
// The record name read from an answer is what ties it to the stored object and to the log line.
constexpr char kCompletionRoute[] = "/completion-records";

// "completedAt" is sent whatever the percent, so its absence from a stored partial record is the
// backend's doing. An empty `attempt` leaves "attemptId" out of the body instead of sending an
// empty string.
std::string Body(std::string_view key, int percent = 100, std::string_view attempt = {}) {
  Json body = Json::Object({
      {"guideSource", Json::String("docs")},
      {"guideId", Json::String("explore-logs")},
      {"guideTitle", Json::String("Explore logs")},
      {"guideCategory", Json::String("interactive")},
      {"completionPercent", Json::Int(percent)},
      {"source", Json::String("manual")},
      {"completedAt", Json::String(e2e::RecentUtcTime())},
      {"durationMs", Json::Int(30'000)},
      {"platform", Json::String("oss")},
      {"idempotencyKey", Json::String(std::string(key))},
  });
  if (!attempt.empty()) body.Set("attemptId", Json::String(std::string(attempt)));
  return body.Encode();
}

class CompletionWriteTest : public PluginTest {
 protected:
  devhost::CallOptions As(std::string subject) {
    devhost::CallOptions opts;
    opts.token_options.subject = std::move(subject);
    return opts;
  }
  // A call without the "X-Norvale-Id" header.
  static devhost::CallOptions Anonymous() {
    devhost::CallOptions opts;
    // The empty token has to be assigned: As() leaves this field alone, and its calls still go out
    // with an identity.
    opts.id_token = std::string();
    return opts;
  }
  // Gives "" for a body that is not JSON, so two equal names prove something only once one of them
  // is known to be non-empty.
  std::string NameOf(const devhost::ResourceAnswer& a) {
    auto parsed = base::ParseJson(a.body);
    return parsed.ok() ? parsed->StringAt("name") : "";
  }
};

TEST_F(CompletionWriteTest, ACompletionIsStoredOnceHoweverOftenItIsSent) {
  devhost::ResourceAnswer first = Call("POST", kCompletionRoute, Body("k1"));
  devhost::ResourceAnswer second = Call("POST", kCompletionRoute, Body("k1"));
  ASSERT_EQ(first.status, 201) << first.body;
  // The repeat also gets 201, so the status cannot tell a new record from an old one; the equal
  // names and the single stored object do.
  EXPECT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string name = NameOf(first);
  EXPECT_EQ(name.size(), 43u);
  EXPECT_EQ(NameOf(second), name);
  std::vector<Json> all = StoredAll("completionrecords");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Find("metadata")->StringAt("name"), name);
  EXPECT_EQ(all[0].Find("spec")->StringAt("userId"), "user:1");
  // Matching the name ties the line to this record; the message alone would accept a line about
  // another one.
  std::optional<Json> line = WaitForLog("completion record created", [&](const Json& j) {
    return j.StringAt("name") == name && j.StringAt("@level") == "debug";
  });
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->StringAt("guideId"), "explore-logs");

  devhost::ResourceAnswer get = Call("GET", kCompletionRoute);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
}

TEST_F(CompletionWriteTest, TheLimiterCountsEachVerifiedUserAlone) {
  // Twenty-five is more than the twenty calls one user is allowed below, so if unsigned calls
  // shared a bucket that was asked before the identity check, this loop would meet a 429.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(Call("POST", kCompletionRoute, Body("k"), Anonymous()).status, 401) << "call " << i;
  }
  // Invalid bodies spend tokens too: the limiter is asked before the body is read.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Call("POST", kCompletionRoute, "{}", As("user:burst")).status, 400) << "call " << i;
  }
  // The bucket refills a token a second on the real clock: a slow machine may earn one.
  devhost::ResourceAnswer limited;
  int refilled = 0;
  // Stops at the first answer other than 400 and keeps it in `limited`; `refilled` counts the
  // extra calls let through. If all five pass, `limited` still holds a 400 and the 429 check
  // fails.
  for (; refilled < 5; ++refilled) {
    limited = Call("POST", kCompletionRoute, "{}", As("user:burst"));
    if (limited.status != 400) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // `started` was taken before the first of the twenty calls, so the whole refill time is covered.
  // With 2.7 seconds elapsed the count is 2, and at most two extra calls may have passed.
  EXPECT_LE(refilled, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "1");
  EXPECT_EQ(limited.body, "{\"error\":\"rate-limited\"}\n");
  // Another user still gets through right after the 429, which a bucket shared by all users would
  // prevent.
  EXPECT_EQ(Call("POST", kCompletionRoute, Body("k"), As("user:calm")).status, 201);
  EXPECT_TRUE(WaitForLog("completion write rate-limited (local)").has_value());
}

TEST_F(CompletionWriteTest, AnAttemptRisesToDoneAndStays) {
  struct Step {
    int percent;
    int status;
    // Held as text because the stored number is compared through text().
    const char* stored_percent;
  };
  // Only the first step creates, hence one 201. The 45 sent after 60 is accepted with 200 but
  // leaves 60 stored, and the second 100 changes nothing.
  const Step steps[] = {
      {30, 201, "30"}, {60, 200, "60"}, {45, 200, "60"}, {100, 200, "100"}, {100, 200, "100"}};
  std::string name;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.percent);
    devhost::ResourceAnswer a = Call("POST", kCompletionRoute, Body("k", s.percent, "attempt-1"));
    EXPECT_EQ(a.status, s.status) << a.body;
    // Taken from the first answer only; each later step must then report the same name.
    if (name.empty()) name = NameOf(a);
    EXPECT_EQ(NameOf(a), name);
    std::optional<Json> stored = Stored("completionrecords", name);
    ASSERT_TRUE(stored.has_value());
    const Json* spec = stored->Find("spec");
    EXPECT_EQ(spec->Find("completionPercent")->text(), s.stored_percent);
    // Compares two booleans: the field must be there at a stored 100 and absent below it. For the
    // 45 step the stored value is 60, so it must be absent although the request carried it.
    EXPECT_EQ(spec->Find("completedAt") != nullptr, std::string(s.stored_percent) == "100");
  }
  EXPECT_EQ(StoredAll("completionrecords").size(), 1u);
}

TEST_F(CompletionWriteTest, AFailedTokenExchangeAsksTheClientToRetry) {
  // The count of 100 leaves room for the backend's retries; with a count of 1 a retry could
  // succeed and the record would be written.
  up().auth().InjectFault({"POST", "/v1/sign-access-token"}, 100, {.status = 503, .body = "{}"});
  devhost::ResourceAnswer a = Call("POST", kCompletionRoute, Body("k"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Retry-After"), "30");
  auto body = base::ParseJson(a.body);
  ASSERT_TRUE(body.ok()) << a.body;
  EXPECT_EQ(body->StringAt("error"), "completion-write-unavailable");
  EXPECT_EQ(body->Find("diagnostics")->StringAt("stage"), "token-exchange");
  EXPECT_TRUE(
      WaitForLog("completion write token exchange failed (transient, retried)").has_value());
  // The exchange comes before the write, so its failure must leave nothing stored.
  EXPECT_TRUE(StoredAll("completionrecords").empty());
}

}  // namespace
}  // namespace e2e
