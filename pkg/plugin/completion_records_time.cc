/*
 * Converts clock times and timestamp text to an instant, held as seconds since 1970-01-01 UTC plus
 * nanoseconds, and writes an instant back as UTC text. Parsing turns the date into a day count,
 * adds the time of day and subtracts the zone offset; formatting splits the seconds the opposite
 * way. The two day-count helpers are inverses and must change together.
 */
#include "pkg/plugin/completion_records_time.h"

#include <fmt/format.h>

#include <chrono>

namespace plugin {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date, in 64-bit arithmetic for any year (the
// civil-from-days algorithm with 400-year eras).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day comes last and cannot shift the months before it.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and the result is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where C++ division rounds toward zero: second -1 falls on day -1, which leaves 86399
// for the time of day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// `n` ASCII digits of `s` at `pos` as a number; false when any of them is not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

completionInstant completionInstantOf(base::SystemTime t) {
  const auto since = t.time_since_epoch();
  // Floor keeps the nanoseconds non-negative before 1970: half a second before it is -1 s plus
  // 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {static_cast<int64_t>(secs.count()), static_cast<int32_t>(nanos.count())};
}

std::optional<completionInstant> parseCompletionTime(std::string_view v) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come before the direct indexing: 19 characters of date and time plus at
  // least one for the zone.
  if (!Digits(v, 0, 4, &year) || v.size() < 20 || v[4] != '-' || !Digits(v, 5, 2, &month) ||
      v[7] != '-' || !Digits(v, 8, 2, &day) || v[10] != 'T' || !Digits(v, 11, 2, &hour) ||
      v[13] != ':' || !Digits(v, 14, 2, &minute) || v[16] != ':' || !Digits(v, 17, 2, &second)) {
    return std::nullopt;
  }
  // The month is checked first because `DaysInMonth` indexes its table with it. A leap second,
  // :60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (v[i] == '.') {
    const size_t start = ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (i - start == 9) return std::nullopt;  // a tenth digit
      nanos = nanos * 10 + (v[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, giving
    // 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (i >= v.size()) return std::nullopt;
  int64_t offset_seconds = 0;
  if (v[i] == 'Z') {
    ++i;
  } else if (v[i] == '+' || v[i] == '-') {
    int oh = 0, om = 0;
    if (v.size() - i != 6 || !Digits(v, i + 1, 2, &oh) || v[i + 3] != ':' ||
        !Digits(v, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset_seconds = (int64_t{oh} * 60 + om) * 60 * (v[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                        int64_t{minute} * 60 + second;
  return completionInstant{local - offset_seconds, nanos};
}

std::string formatCompletionTimeUTC(completionInstant t, bool with_fraction) {
  const int64_t days = FloorDiv(t.seconds, kSecondsPerDay);
  const int64_t in_day = t.seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  // Parsed text can still land here: 0000-01-01T00:00:00+01:00 falls in year -1 in UTC and yields
  // an empty string.
  if (date.year < 0 || date.year > 9999) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (with_fraction && t.nanos != 0) {
    // Padding keeps leading zeros, so 5000000 ns prints as .005; the nonzero check guarantees that
    // the trimming stops.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace plugin
