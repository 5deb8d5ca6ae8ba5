/*
 * Pins down parsing, formatting and clock conversion of completion times with literal seconds and
 * nanoseconds worked out in advance, so a calendar slip cannot cancel itself out between parser
 * and formatter. Tables hold accepted texts, refused texts and formatted instants, and a trace
 * names the failing row. Formatted results are then fed back to the parser, which ties the two
 * directions together.
 */
#include "pkg/plugin/completion_records_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace plugin {
namespace {

TEST(CompletionTimeTest, AcceptedFormsGiveTheirInstant) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  // Seconds are the floor and nanos count forward from it, so half a second before the epoch is -1
  // and 500000000. An offset is subtracted to reach UTC: +23:59 is 23 * 3600 + 59 * 60 = 86340
  // seconds, taken off for "+" and added for "-".
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2025-03-04T05:06:07Z", 1741064767, 0},
      {"2000-03-01T00:00:00Z", 951868800, 0},  // after a century leap day
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0},  // 1900 had no 29 February
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2025-03-04T05:06:07.1Z", 1741064767, 100000000},
      {"2025-03-04T05:06:07.123456789Z", 1741064767, 123456789},
      {"2025-03-04T05:06:07.000000001Z", 1741064767, 1},
      {"2025-03-04T07:06:07+02:00", 1741064767, 0},
      {"2025-03-04T00:36:07-04:30", 1741064767, 0},
      {"2025-03-04T05:06:07-00:00", 1741064767, 0},
      {"2025-03-04T05:06:07.25+23:59", 1741064767 - 86340, 250000000},
      // The whole range of four-digit years, past what a nanosecond clock holds.
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"0000-01-01T00:00:00+23:59", -62167219200 - 86340, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"9999-12-31T23:59:59.999999999-23:59", 253402300799 + 86340, 999999999},
      {"0400-02-29T12:00:00Z", -49539297600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<completionInstant> t = parseCompletionTime(c.text);
    // Stops the test when a text does not parse, because the next lines dereference the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
  // Offsets name one instant in many texts; later means a later instant, not a larger text.
  EXPECT_EQ(parseCompletionTime("2024-05-01T12:00:00+02:00"),
            parseCompletionTime("2024-05-01T10:00:00Z"));
  // 11:00 at +02:00 is 09:00Z, an hour before the right side, although its text sorts after it.
  EXPECT_LT(parseCompletionTime("2024-05-01T11:00:00+02:00"),
            parseCompletionTime("2024-05-01T10:00:00.000000001Z"));
}

TEST(CompletionTimeTest, RefusedForms) {
  const char* cases[] = {
      "",
      "2025-03-04t05:06:07Z",  // lower-case separator
      "2025-03-04T05:06:07z",  // lower-case zone
      "2025-03-04 05:06:07Z",  // space separator
      "2025-03-04T05:06:07+0100",
      "2025-03-04T05:06:07+01",
      "2025-03-04T05:06:07.Z",            // "." without digits
      "2025-03-04T05:06:07.1234567891Z",  // ten fraction digits
      "2025-03-04T05:06:07,5Z",           // comma fraction
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-03-04T24:00:00Z",
      "2025-03-04T23:60:00Z",
      "2025-12-31T23:59:60Z",  // no leap second
      "2025-03-04T05:06:07+24:00",
      "2025-03-04T05:06:07-99:00",
      "2025-03-04T05:06:07+01:60",
      "2025-03-04T05:06:07",  // no zone
      "2025-03-04",
      "2025-03-04T05:06Z",
      "25-03-04T05:06:07Z",
      "12025-03-04T05:06:07Z",
      "2025-3-04T05:06:07Z",
      "+2025-03-04T05:06:07Z",
      "2025-03-04T05:06:07Z ",  // trailing white space
      " 2025-03-04T05:06:07Z",
      "2025-03-04T05:06:07ZZ",
      "2025-03-04T05:06:07+01:00Z",
      "2025-03-04T05:06:07.5",
      "2025-03-04T05:06:07\xd9\xa3Z",  // a non-ASCII digit
      "2025-03-04T05:06:0\xd9\xa3Z",
  };
  // A const char* becomes a view that ends at its first zero byte, so the text with a zero byte
  // inside cannot be a row here and gets its own check with an explicit length: 20 characters plus
  // the zero.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCompletionTime(text).has_value());
  }
  // Strings are read by length: a zero byte inside is a character like any other.
  EXPECT_FALSE(parseCompletionTime(std::string_view("2025-03-04T05:06:07Z\0", 21)).has_value());
}

TEST(CompletionTimeTest, FormatsInUtcAndParsesBack) {
  // An empty `want` marks an instant that has no four-digit year in UTC.
  struct Case {
    completionInstant t;
    bool fraction;
    const char* want;
  };
  const Case cases[] = {
      {{1741064767, 0}, true, "2025-03-04T05:06:07Z"},
      {{1741064767, 123000000}, true, "2025-03-04T05:06:07.123Z"},
      {{1741064767, 123000000}, false, "2025-03-04T05:06:07Z"},
      {{-1, 999999999}, true, "1969-12-31T23:59:59.999999999Z"},
      {{-62167219200, 0}, true, "0000-01-01T00:00:00Z"},
      {{253402300799, 1}, true, "9999-12-31T23:59:59.000000001Z"},
      {{-62167219201, 0}, true, ""},  // before year 0000
      {{253402300800, 0}, true, ""},  // year 10000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text = formatCompletionTimeUTC(c.t, c.fraction);
    EXPECT_EQ(text, c.want);
    // Only rows written with their fraction can come back unchanged: 123000000 nanos formatted
    // without it would parse to 0. Empty results are left out because the empty text does not
    // parse.
    if (!text.empty() && c.fraction) {
      EXPECT_EQ(parseCompletionTime(text), c.t);
    }
  }
}

TEST(CompletionTimeTest, ClockReadingsConvertWithFloorSeconds) {
  using std::chrono::nanoseconds;
  // 1500000000 ns split into 1 second and 500000000 ns.
  EXPECT_EQ(completionInstantOf(base::SystemTime(nanoseconds(1'500'000'000))),
            (completionInstant{1, 500000000}));
  // Rounding toward zero would give second 0 and nanos -1, outside the range of nanos; the floor
  // gives -1 and 999999999.
  EXPECT_EQ(completionInstantOf(base::SystemTime(nanoseconds(-1))),
            (completionInstant{-1, 999999999}));
  // Ties the literal constant to the parser, since validation compares parsed start times with it.
  EXPECT_EQ(parseCompletionTime("0001-01-01T00:00:00Z"), kZeroCompletionInstant);
}

}  // namespace
}  // namespace plugin
