// Fuzz target: parseCompletionTime and the UTC formatter. Oracles beyond "no crash": an
// accepted text names the instant that the C library's timegm computes from its fields (a
// second, independent calendar), and its UTC form re-parses to the same instant; any instant of
// the four-digit years formats to a text that parses back to it.
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/fuzz/fuzz_check.h"

namespace {

int Field(std::string_view s, size_t pos, size_t n) {
  return std::stoi(std::string(s.substr(pos, n)));
}

// The instant of an accepted text, from its fields through timegm.
int64_t TimegmSeconds(std::string_view s) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = Field(s, 0, 4) - 1900;
  tm.tm_mon = Field(s, 5, 2) - 1;
  tm.tm_mday = Field(s, 8, 2);
  tm.tm_hour = Field(s, 11, 2);
  tm.tm_min = Field(s, 14, 2);
  tm.tm_sec = Field(s, 17, 2);
  int64_t seconds = static_cast<int64_t>(timegm(&tm));
  // The day must not have been normalised into another: the parser accepted it as it stands.
  FUZZ_CHECK(tm.tm_mday == Field(s, 8, 2) && tm.tm_mon == Field(s, 5, 2) - 1, "date normalised");
  const char zone = s[s.size() - 6];
  if (s.back() != 'Z') {
    FUZZ_CHECK(zone == '+' || zone == '-', "offset form");
    const int64_t offset =
        (int64_t{Field(s, s.size() - 5, 2)} * 60 + Field(s, s.size() - 2, 2)) * 60;
    seconds -= zone == '-' ? -offset : offset;
  }
  return seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugin;
  const std::string_view text = plugin::fuzz::AsText(data, size);

  if (std::optional<completionInstant> t = parseCompletionTime(text)) {
    FUZZ_CHECK(size >= 20 && size <= 35, "accepted length");
    FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999, "nanoseconds in range");
    FUZZ_CHECK(t->seconds == TimegmSeconds(text), "instant differs from timegm");
    const std::string utc = formatCompletionTimeUTC(*t);
    if (!utc.empty()) {
      FUZZ_CHECK(parseCompletionTime(utc) == t, "UTC form names another instant");
    } else {
      // Only an offset can carry a four-digit year out of range in UTC.
      FUZZ_CHECK(text.back() != 'Z', "in-range UTC text failed to format");
    }
  }

  // The other way round: an instant from the bytes, within 0000-01-01 to 9999-12-31 in UTC.
  if (size >= 12) {
    uint64_t raw = 0;
    uint32_t raw_nanos = 0;
    std::memcpy(&raw, data, 8);
    std::memcpy(&raw_nanos, data + 8, 4);
    constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr int64_t kSpan = 253402300800 - kFirst;
    const completionInstant t{kFirst + static_cast<int64_t>(raw % kSpan),
                              static_cast<int32_t>(raw_nanos % 1000000000)};
    const std::string utc = formatCompletionTimeUTC(t);
    FUZZ_CHECK(!utc.empty(), "in-range instant failed to format");
    FUZZ_CHECK(parseCompletionTime(utc) == t, "formatted instant does not parse back");
    const std::string whole = formatCompletionTimeUTC(t, false);
    FUZZ_CHECK(parseCompletionTime(whole) == (completionInstant{t.seconds, 0}),
               "whole-second form");
  }
  return 0;
}
