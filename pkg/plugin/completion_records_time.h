// Times of completion records: RFC 3339 texts parsed into instants that cover every year a text
// can name (0000 to 9999 with any offset), compared exactly, and formatted back in UTC.
//
//   std::optional<completionInstant> t = parseCompletionTime("2024-05-01T12:00:00.5+02:00");
//   t == parseCompletionTime("2024-05-01T10:00:00.500Z");  // the same instant
//   formatCompletionTimeUTC(*t);                           // "2024-05-01T10:00:00.5Z"
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace plugin {

// A point in time as seconds since 1970-01-01T00:00:00Z and nanoseconds within that second
// (0 to 999999999). 64-bit seconds hold the whole range of RFC 3339 texts, which the system
// clock's nanosecond time points (about 1678 to 2262) do not.
struct completionInstant {
  int64_t seconds = 0;
  int32_t nanos = 0;

  friend auto operator<=>(const completionInstant&, const completionInstant&) = default;
  // This instant moved by whole seconds.
  completionInstant PlusSeconds(int64_t s) const { return {seconds + s, nanos}; }
};

// The instant of a system clock reading.
completionInstant completionInstantOf(base::SystemTime t);

// 0001-01-01T00:00:00Z, the instant that an unset time stands for.
inline constexpr completionInstant kZeroCompletionInstant{-62135596800, 0};

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to nine
// digits after ".", then "Z" or a numeric offset "+HH:MM" / "-HH:MM". "T" and "Z" are upper
// case; the date must exist (2024-02-29 does, 2023-02-29 does not); hours run 00 to 23,
// minutes and seconds 00 to 59 (no leap second); offset hours 00 to 23, offset minutes 00 to
// 59. Anything else, the empty text included, does not parse.
std::optional<completionInstant> parseCompletionTime(std::string_view value);

// RFC 3339 in UTC with the suffix "Z": whole seconds, then the fraction without trailing zeros
// when `with_fraction` and it is not zero. Empty for an instant outside the years 0000 to 9999,
// which RFC 3339 cannot write in UTC.
std::string formatCompletionTimeUTC(completionInstant t, bool with_fraction = true);

}  // namespace plugin
