/*
 * Exercises the validation of a completion write from the single helpers up to the assembled spec.
 * A fixture supplies a fixed clock and a logger that writes to memory; each table case starts from
 * a request that passes and changes only what it is about, so the expected message can be traced
 * to that edit. Cases with two faults establish the order of the checks. Other tests cover clamped
 * durations, the full stored spec, the single clock reading and the overload that starts from an
 * HTTP request, and the last ones call the text and time helpers directly.
 */
#include "pkg/plugin/completion_records_validation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/completion_records_request.h"
#include "sdk/backend/middleware.h"

namespace plugin {
namespace {

using std::chrono::seconds;

// 2025-03-04T05:06:07.250Z.
const base::SystemTime kNow =
    base::SystemTime(std::chrono::milliseconds(int64_t{1741064767} * 1000 + 250));

// A request that passes every check at kNow.
completionWriteRequest ValidRequest() {
  // Must pass as it stands, since each case changes it and blames the outcome on the change. The
  // completion lies an hour before kNow, well inside both bounds, and attempt id, attempt start
  // and duration are left unset because they are optional.
  completionWriteRequest r;
  r.guide_source = "docs";
  r.guide_id = "g-1";
  r.guide_title = "Title";
  r.guide_category = "interactive";
  r.path_id = "";
  r.completion_percent = 100;
  r.source = "objectives";
  r.completed_at = "2025-03-04T04:06:07Z";
  r.platform = "cloud";
  r.idempotency_key = "k-1";
  return r;
}

// GoogleTest makes a new fixture for each test, so the clock and the captured log lines are not
// shared between tests.
class CompletionSpecTest : public ::testing::Test {
 protected:
  // The caller holds views. The defaults are literals, which live for the whole program; a test
  // that passes its own strings must keep them alive during the call.
  base::Result<completionRecordWriteSpec> Build(const completionWriteRequest& req,
                                                completionCaller caller = {"user-1", "alice",
                                                                           "Alice"}) {
    return buildCompletionSpec(req, caller, "stacks-7", 42, clock_, logger_);
  }
  // The clamp lines written so far, parsed.
  std::vector<base::Json> ClampLines() const {
    std::vector<base::Json> out;
    for (const std::string& line : sink_->Lines()) {
      base::Result<base::Json> j = base::ParseJson(line);
      EXPECT_TRUE(j.ok()) << line;
      // The expectation above does not stop the function, so the result is checked again before it
      // is read. Lines with another message are left out, which keeps the counts about clamping
      // alone.
      if (j.ok() &&
          j->StringAt("@message") == "completion write: durationMs out of range, clamped") {
        out.push_back(*j);
      }
    }
    return out;
  }

  base::FakeClock clock_{kNow};
  // Declared before logger_, because members are initialised in order of declaration and the
  // logger is built from this sink.
  std::shared_ptr<sdk::log::MemorySink> sink_ = std::make_shared<sdk::log::MemorySink>();
  sdk::log::Logger logger_{sink_};
};

// A time `d` from kNow, written in UTC with its fraction.
std::string At(std::chrono::nanoseconds d) {
  // The fraction matters: At(300 seconds) is "2025-03-04T05:11:07.25Z", exactly on the upper
  // bound, and one nanosecond more falls outside it.
  return formatCompletionTimeUTC(completionInstantOf(kNow + d));
}

TEST_F(CompletionSpecTest, ChecksRunInOrderAndTheFirstFailureWins) {
  using Edit = std::function<void(completionWriteRequest&)>;
  // `edit` changes a fresh valid request, so rows cannot affect one another.
  struct Case {
    const char* name;
    Edit edit;
    const char* want;  // empty: passes
  };
  // The longest accepted length and the first refused one. Some lambdas below capture these by
  // reference, so both must outlive the table.
  const std::string long256(256, 'x');
  const std::string long257(257, 'x');
  // Rows that sit on a limit come in pairs, one accepted and one refused, such as titles of 1024
  // and 1025 bytes. The percent 4294967396 is 2^32 + 100: cut to 32 bits before the range check it
  // would become 100 and pass.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no guideId", [](auto& r) { r.guide_id.clear(); }, "guideId and guideSource are required"},
      {"no guideSource, bad source",
       [](auto& r) {
         // Two faults at once: the missing guideSource must be reported, as it is checked before
         // the source value.
         r.guide_source.clear();
         r.source = "x";
       },
       "guideId and guideSource are required"},
      {"empty key", [](auto& r) { r.idempotency_key.clear(); }, "idempotencyKey is required"},
      {"spaces key", [](auto& r) { r.idempotency_key = "   "; }, "idempotencyKey is required"},
      {"control-space key", [](auto& r) { r.idempotency_key = "\t\n\r\v\f"; },
       "idempotencyKey is required"},
      {"unicode-space key", [](auto& r) { r.idempotency_key = "\xc2\xa0\xe3\x80\x80\xc2\x85"; },
       "idempotencyKey is required"},
      {"bad-byte key", [](auto& r) { r.idempotency_key = "\xff"; },
       "idempotencyKey contains invalid UTF-8"},
      {"long guideId and bad source",
       [&](auto& r) {
         // Length is checked before the source value, so the length message is expected.
         r.guide_id = long257;
         r.source = "x";
       },
       "guideId exceeds 256 bytes"},
      {"long guideSource", [&](auto& r) { r.guide_source = long257; },
       "guideSource exceeds 256 bytes"},
      {"long pathId before bad title",
       [&](auto& r) {
         // The title is refused by itself too, for its tab, but pathId stands before guideTitle in
         // the order of bounded fields.
         r.path_id = long257;
         r.guide_title = "\t";
       },
       "pathId exceeds 256 bytes"},
      {"title of 1024", [](auto& r) { r.guide_title = std::string(1024, 't'); }, ""},
      {"title of 1025", [](auto& r) { r.guide_title = std::string(1025, 't'); },
       "guideTitle exceeds 1024 bytes"},
      {"title with tab", [](auto& r) { r.guide_title = "a\tb"; },
       "guideTitle contains control characters"},
      {"title with DEL", [](auto& r) { r.guide_title = "a\x7f"; },
       "guideTitle contains control characters"},
      {"title with C1 control", [](auto& r) { r.guide_title = "a\xc2\x85\xc2\x9f"; }, ""},
      {"title with bad byte", [](auto& r) { r.guide_title = "a\xff"; },
       "guideTitle contains invalid UTF-8"},
      {"title with escaped lone surrogate", [](auto& r) { r.guide_title = "\xed\xa0\x80"; },
       "guideTitle contains invalid UTF-8"},
      {"title with overlong slash", [](auto& r) { r.guide_title = "\xc0\xaf"; },
       "guideTitle contains invalid UTF-8"},
      {"title past U+10FFFF", [](auto& r) { r.guide_title = "\xf4\x90\x80\x80"; },
       "guideTitle contains invalid UTF-8"},
      {"title control then bad byte", [](auto& r) { r.guide_title = "\t\xff"; },
       "guideTitle contains invalid UTF-8"},
      {"long key before long attemptId",
       [&](auto& r) {
         // Both texts are one byte too long; the key is checked first.
         r.idempotency_key = long257;
         r.attempt_id = long257;
       },
       "idempotencyKey exceeds 256 bytes"},
      {"key of 256", [&](auto& r) { r.idempotency_key = long256; }, ""},
      {"long attemptId", [&](auto& r) { r.attempt_id = long257; }, "attemptId exceeds 256 bytes"},
      {"attemptId with newline", [](auto& r) { r.attempt_id = "a\nb"; },
       "attemptId contains control characters"},
      {"source Manual", [](auto& r) { r.source = "Manual"; }, "invalid source"},
      {"source empty", [](auto& r) { r.source.clear(); }, "invalid source"},
      {"bad category before bad platform",
       [](auto& r) {
         // Both values are unknown. The category is wrong only in its capital letter, which shows
         // that case counts.
         r.guide_category = "Interactive";
         r.platform = "x";
       },
       "invalid guideCategory"},
      {"bad platform", [](auto& r) { r.platform = ""; }, "invalid platform"},
      {"percent -1", [](auto& r) { r.completion_percent = -1; }, "completionPercent out of range"},
      {"percent 0", [](auto& r) { r.completion_percent = 0; }, ""},
      {"percent 101", [](auto& r) { r.completion_percent = 101; },
       "completionPercent out of range"},
      {"percent 4294967396", [](auto& r) { r.completion_percent = 4294967396; },
       "completionPercent out of range"},
      {"attemptId leading space", [](auto& r) { r.attempt_id = " a1"; }, "invalid attemptId"},
      {"attemptId trailing space", [](auto& r) { r.attempt_id = "a1 "; }, "invalid attemptId"},
      {"attemptId trailing no-break space", [](auto& r) { r.attempt_id = "a1\xc2\xa0"; },
       "invalid attemptId"},
      {"attemptId inner space", [](auto& r) { r.attempt_id = "a 1"; }, ""},
      {"attemptId bad-byte ends", [](auto& r) { r.attempt_id = "\xe3\x80"; },
       "attemptId contains invalid UTF-8"},
      {"started unparseable", [](auto& r) { r.attempt_started_at = "yesterday"; },
       "invalid attemptStartedAt"},
      {"started zero instant", [](auto& r) { r.attempt_started_at = "0001-01-01T00:00:00Z"; },
       "invalid attemptStartedAt"},
      {"started zero instant with offset",
       [](auto& r) { r.attempt_started_at = "0001-01-01T01:00:00+01:00"; },
       "invalid attemptStartedAt"},
      {"started 5 minutes ahead", [](auto& r) { r.attempt_started_at = At(seconds(300)); }, ""},
      {"started 5 minutes and 1 ns ahead",
       [](auto& r) { r.attempt_started_at = At(seconds(300) + std::chrono::nanoseconds(1)); },
       "invalid attemptStartedAt"},
      {"bad start before bad completedAt",
       [](auto& r) {
         // Both times are unparseable, and the attempt's start is checked before the completion
         // time.
         r.attempt_started_at = "x";
         r.completed_at.clear();
       },
       "invalid attemptStartedAt"},
      {"completedAt empty", [](auto& r) { r.completed_at.clear(); },
       "completedAt is not a valid RFC 3339 timestamp"},
      {"completedAt empty on an attempt",
       [](auto& r) {
         // An attempt at 30 percent still needs a completion time; neither the attempt id nor a
         // partial percentage lifts that check.
         r.attempt_id = "a1";
         r.completion_percent = 30;
         r.completed_at.clear();
       },
       "completedAt is not a valid RFC 3339 timestamp"},
      {"completedAt lower-case t", [](auto& r) { r.completed_at = "2025-03-04t04:06:07Z"; },
       "completedAt is not a valid RFC 3339 timestamp"},
      {"completedAt 5 minutes ahead", [](auto& r) { r.completed_at = At(seconds(300)); }, ""},
      {"completedAt 5 minutes and 1 s ahead", [](auto& r) { r.completed_at = At(seconds(301)); },
       "completedAt is in the future"},
      {"completedAt 30 days ago", [](auto& r) { r.completed_at = At(-seconds(30 * 86400)); }, ""},
      {"completedAt 30 days and 1 s ago",
       [](auto& r) { r.completed_at = At(-seconds(30 * 86400 + 1)); },
       "completedAt is too far in the past"},
      {"completedAt in year 0000", [](auto& r) { r.completed_at = "0000-01-01T00:00:00Z"; },
       "completedAt is too far in the past"},
      {"completedAt in year 9999", [](auto& r) { r.completed_at = "9999-12-31T23:59:59Z"; },
       "completedAt is in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    completionWriteRequest req = ValidRequest();
    c.edit(req);
    base::Result<completionRecordWriteSpec> spec = Build(req);
    // Compares the characters; comparing the const char* with "" would compare addresses.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(spec.ok()) << spec.error().Message();
    } else {
      // Ends the test if the spec was built, since the next lines read its error.
      ASSERT_FALSE(spec.ok());
      EXPECT_EQ(spec.error().Message(), c.want);
      // The message alone would not show that the failure carries the invalid-argument code.
      EXPECT_TRUE(base::Is(spec.error(), base::Code::kInvalidArgument));
    }
  }
}

TEST_F(CompletionSpecTest, DurationIsClampedAndLoggedNeverRefused) {
  // `seconds` is the stored duration, and `logged` tells whether a clamp line is expected. An
  // absent `ms` differs from 0 in the request but is stored the same.
  struct Case {
    std::optional<int64_t> ms;
    int64_t seconds;
    bool logged;
  };
  // Both limits, 0 and 86400000, pass without a log line, while 86400001 is clamped to 86400
  // seconds and logged. The extremes of int64_t show that clamping works by comparison and does
  // not overflow.
  const Case cases[] = {
      {-5, 0, true},
      {86400001, 86400, true},
      {1999, 1, false},
      {std::nullopt, 0, false},
      {0, 0, false},
      {86400000, 86400, false},
      {std::numeric_limits<int64_t>::min(), 0, true},
      {std::numeric_limits<int64_t>::max(), 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms ? std::to_string(*c.ms) : "null");
    // Lines of earlier rows would otherwise be counted for this one.
    sink_->Clear();
    completionWriteRequest req = ValidRequest();
    req.duration_ms = c.ms;
    base::Result<completionRecordWriteSpec> spec = Build(req);
    ASSERT_TRUE(spec.ok()) << spec.error().Message();
    EXPECT_EQ(spec->duration_seconds, c.seconds);
    std::vector<base::Json> lines = ClampLines();
    // Must stop on a wrong count, because the checks below index the first line.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].StringAt("@level"), "info");
      // Compared as digits, because int64_t values near the extremes would lose precision as
      // doubles.
      EXPECT_EQ(lines[0].Find("received")->text(), std::to_string(*c.ms));
      // The log holds milliseconds. Multiplying back is exact here because a clamped value is
      // either 0 or 86400000; it would not be for an unclamped 1999, stored as 1 second.
      EXPECT_EQ(lines[0].Find("clamped")->text(), std::to_string(c.seconds * 1000));
    }
  }
}

TEST_F(CompletionSpecTest, AssemblesTheSpecFromTheRequestTheCallerAndNow) {
  // Fills in the optional fields as well, so that each one either shows up in the spec or is
  // proved absent from it.
  completionWriteRequest req = ValidRequest();
  req.guide_title = " Title with spaces ";
  req.path_id = "path-1";
  req.completion_percent = 60;
  req.attempt_id = "a1";
  req.attempt_started_at = "2025-03-04T04:00:00Z";
  // One millisecond short of 62 seconds, so rounding to the nearest second would give 62 instead
  // of the expected 61.
  req.duration_ms = 61999;
  // Named variables because the caller keeps only views of them. The login is 44 bytes over the
  // limit and gets cut, and the display name has a newline that is dropped without a space in its
  // place.
  std::string long_login(300, 'l');
  std::string display = "Ada\nLovelace";
  base::Result<completionRecordWriteSpec> spec = Build(req, {"user-1", long_login, display});
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // Starts from a default spec and is compared as a whole, so a field that is filled in
  // unexpectedly fails the test just like a missing one.
  completionRecordWriteSpec want;
  want.guide_id = "g-1";
  want.guide_source = "docs";
  want.guide_title = " Title with spaces ";  // nothing is trimmed
  want.path_id = "path-1";
  want.source = "objectives";
  want.completed_at = "2025-03-04T04:06:07Z";
  want.duration_seconds = 61;
  want.completion_percent = 60;
  want.guide_category = "interactive";
  want.platform = "cloud";
  want.user_id = "user-1";
  want.user_login = std::string(256, 'l');
  want.user_display_name = "AdaLovelace";
  want.recorded_at = "2025-03-04T05:06:07Z";  // whole seconds
  want.org_id = 42;
  want.stack_namespace = "stacks-7";
  want.schema_version = 1;
  EXPECT_EQ(*spec, want);  // attempt_started_at stays empty
}

TEST_F(CompletionSpecTest, NowIsReadOnceFromTheClock) {
  // A clock that moves by six minutes on every reading: checks against a second reading would
  // refuse a completedAt exactly five minutes ahead of the first.
  struct SteppingClock final : base::Clock {
    // Mutable because Now() is const but has to advance the time and count the reading.
    mutable base::SystemTime t = kNow;
    mutable int reads = 0;
    base::SystemTime Now() const override {
      ++reads;
      // Hands out the time before the step, so the first reading is exactly kNow.
      base::SystemTime now = t;
      t += std::chrono::minutes(6);
      return now;
    }
    base::SteadyTime SteadyNow() const override { return base::SteadyTime(); }
  } clock;
  completionWriteRequest req = ValidRequest();
  // Both times lie exactly on the upper bound as seen from the first reading.
  req.completed_at = At(seconds(300));
  req.attempt_started_at = At(seconds(300));
  base::Result<completionRecordWriteSpec> spec =
      buildCompletionSpec(req, {"u", "", ""}, "ns", 0, clock, logger_);
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // The count shows the single reading directly. The recorded time shows which reading was stored:
  // a second one would give 05:12:07.
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(spec->recorded_at, "2025-03-04T05:06:07Z");
}

TEST_F(CompletionSpecTest, RequestEntryPointTakesTheOrganisationFromThePluginContext) {
  // Calls the overload that takes the HTTP request itself, with the body decoded first as a
  // separate step.
  sdk::httpadapter::Request r;
  r.body = R"({"guideSource":"docs","guideId":"g-1","guideCategory":"interactive",)"
           R"("source":"manual","completedAt":"2025-03-04T05:00:00Z","platform":"oss",)"
           R"("idempotencyKey":"k"})";
  base::Result<completionWriteRequest> req = decodeCompletionWriteRequest(r);
  ASSERT_TRUE(req.ok());
  auto without = buildCompletionSpec(r, "u", "l", "d", *req, "ns", logger_, clock_);
  ASSERT_TRUE(without.ok()) << without.error().Message();
  // Without a plugin context the organisation is 0 and the build still succeeds.
  EXPECT_EQ(without->org_id, 0);
  sdk::backend::PluginContext pc;
  pc.org_id = 17;
  // The context is replaced on the same request, so the only difference from the first call is the
  // organisation.
  r.ctx = sdk::backend::WithPluginContext(r.ctx, pc);
  auto with = buildCompletionSpec(r, "u", "l", "d", *req, "ns", logger_, clock_);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->org_id, 17);
  EXPECT_EQ(with->user_login, "l");

  r.body = std::string(kCompletionWriteBodyLimit + 1, ' ');
  EXPECT_EQ(decodeCompletionWriteRequest(r).error().Message(), "invalid request body");
}

TEST(BoundedTextTest, MessagesNameTheFieldAndTheLimit) {
  // The limit is inclusive, so the empty text passes even when it is 0.
  EXPECT_TRUE(validateBoundedText("guideTitle", "", 0).ok());
  // The limit in the message is the argument, not a fixed number.
  EXPECT_EQ(validateBoundedText("guideTitle", std::string(1025, 'a'), 1024).Message(),
            "guideTitle exceeds 1024 bytes");
  EXPECT_EQ(validateBoundedText("pathId", "a\x01", 256).Message(),
            "pathId contains control characters");
  // E2 announces three bytes but only two are there, so the sequence is cut short at the end of
  // the text.
  EXPECT_EQ(validateBoundedText("pathId", "\xe2\x82", 256).Message(),
            "pathId contains invalid UTF-8");
  // The length test comes first, even for a text that is also malformed.
  EXPECT_EQ(validateBoundedText("x", "\xff\xff", 1).Message(), "x exceeds 1 bytes");
  // Strings are read by length: a zero byte is a control character, not an end.
  EXPECT_EQ(validateBoundedText("x", std::string_view("ab\0", 3), 8).Message(),
            "x contains control characters");
}

TEST(BoundedIdentityFieldTest, CleansAndCutsAtCharacterBoundaries) {
  // Inputs are std::string so that a row can hold a zero byte, given with its length.
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // With the three-byte character added the text would be 258 bytes. The whole character is left
  // out, so the result has 255 bytes and does not fill the limit of 256.
  const std::string a255(255, 'a');
  // Some literals are split in two because a hex escape takes in all the hex digits that follow:
  // "\x7fd" would be a single escape, not DEL and "d".
  const Case cases[] = {
      {"short", "alice", 256, "alice"},
      {"300 letters", std::string(300, 'b'), 256, std::string(256, 'b')},
      {"straddling character dropped", a255 + "\xe6\x97\xa5", 256, a255},
      {"fitting character kept", std::string(253, 'a') + "\xe6\x97\xa5", 256,
       std::string(253, 'a') + "\xe6\x97\xa5"},
      {"stops at the first that does not fit",
       "ab\xe6\x97\xa5"
       "c",
       4, "ab"},
      {"controls dropped",
       "a\nb\tc\x7f"
       "d\x01",
       256, "abcd"},
      {"C1 controls kept", "\xc2\x85", 256, "\xc2\x85"},
      {"bad byte becomes U+FFFD",
       "a\xff"
       "b",
       256,
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence is one U+FFFD per byte", "\xe6\x97", 256, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate bytes", "\xed\xa0\x80", 256, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"replacement counts three bytes", "a\xff", 3, "a"},
      {"zero limit", "abc", 0, ""},
      {"zero byte dropped", std::string("a\0b", 3), 256, "ab"},
      {"four-byte character", "\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = boundedIdentityField(c.in, c.max);
    EXPECT_EQ(got, c.want);
    // Holds for each row whatever its expected text: the result stays within the limit and is
    // valid UTF-8, even after replacements that make the text longer.
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(isValidUTF8(got));
  }
}

TEST(CompletedAtTest, BoundsAreInclusiveToTheNanosecond) {
  // The instant of kNow, 05:06:07.25. Adding 300 seconds gives 05:11:07.25 on the same day, and
  // taking off 30 days gives 2 February at the same time, as February 2025 has 28 days.
  const completionInstant now{1741064767, 250000000};
  EXPECT_TRUE(validateCompletedAt("2025-03-04T05:11:07.25Z", now).ok());
  // One nanosecond past the upper bound.
  EXPECT_EQ(validateCompletedAt("2025-03-04T05:11:07.250000001Z", now).Message(),
            "completedAt is in the future");
  EXPECT_TRUE(validateCompletedAt("2025-02-02T05:06:07.25Z", now).ok());
  // One nanosecond before the lower bound.
  EXPECT_EQ(validateCompletedAt("2025-02-02T05:06:07.249999999Z", now).Message(),
            "completedAt is too far in the past");
  // The overload that takes a clock; a quarter of a second before its reading is accepted.
  base::FakeClock clock(kNow);
  EXPECT_TRUE(validateCompletedAt("2025-03-04T05:06:07Z", clock).ok());
}

}  // namespace
}  // namespace plugin
