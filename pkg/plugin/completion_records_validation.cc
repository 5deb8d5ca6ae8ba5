/*
 * Turns a write request, its caller and one clock reading into the spec to store, or into the
 * message of the first check that fails. The text helpers all walk their input with DecodeRune,
 * which reports malformed bytes one at a time, so they agree on what a character is. Request texts
 * are refused when malformed, whereas the caller's login and display name are repaired and cut.
 * Time checks compare parsed instants with the single reading of now that also gives recorded_at.
 */
#include "pkg/plugin/completion_records_validation.h"

#include <fmt/format.h>

#include <algorithm>

namespace plugin {

namespace {

// 300 seconds, applied to both the completion time and the attempt's start.
constexpr int64_t kFutureLeewaySeconds = int64_t{5} * 60;
// 2592000 seconds; only completedAt has this lower bound.
constexpr int64_t kMaxAgeSeconds = int64_t{30} * 24 * 3600;
// 24 hours in milliseconds.
constexpr int64_t kMaxDurationMs = 86'400'000;
constexpr size_t kIdentityFieldBytes = 256;

base::Error Invalid(std::string message) {
  return base::Error::New(base::Code::kInvalidArgument, std::move(message));
}

// Lies outside all code points. IsSpace is false for it but IsControl is true, being below 0x20,
// so callers must handle a bad byte before they ask IsControl.
constexpr int32_t kBadByte = -1;

// `len` is at least 1, so a loop that advances by it always ends.
struct Rune {
  int32_t cp;  // kBadByte for a byte that does not start a valid sequence
  size_t len;  // 1 for a bad byte
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point that starts at s[i], strictly: no overlong forms, no surrogates, nothing past
// U+10FFFF.
Rune DecodeRune(std::string_view s, size_t i) {
  // The caller guarantees i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms: C0 AF would spell "/"
  // (0x2F) in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second byte rules out bad values before any arithmetic: below E0 A0 and F0 90
    // lie overlong forms, ED A0 starts the surrogates at U+D800, and F4 90 would be U+110000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kBadByte, 1};
  }
  // Guards the reads of the following bytes. A sequence cut short counts as one bad byte, and the
  // caller then judges the next byte by itself.
  if (s.size() - i < len) return {kBadByte, 1};
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return {kBadByte, 1};
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E6 97 A5 gives 0x6,
  // then 0x197, then 0x65E5.
  int32_t cp = b0 & (0xFF >> (len + 1));
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(b)) return {kBadByte, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool IsControl(int32_t cp) { return cp < 0x20 || cp == 0x7F; }

// Unicode's White_Space property.
bool IsSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Inverse of DecodeRune for valid code points. It must not be given kBadByte, which as an unsigned
// value would fall into the four-byte branch.
void AppendRune(std::string* out, int32_t cp) {
  const auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (u >> 18)));
    out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// The thresholds must match the branches of AppendRune, or the size check in boundedIdentityField
// would let the output pass its limit.
size_t RuneLength(int32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kBadByte) return false;
    i += r.len;
  }
  return true;
}

bool hasNonSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A bad byte is not a space, so it ends the search with true.
    if (!IsSpace(r.cp)) return true;
    i += r.len;
  }
  return false;
}

bool hasOuterSpace(std::string_view s) {
  if (s.empty()) return false;
  int32_t first = DecodeRune(s, 0).cp;
  int32_t last = first;
  // Decodes from the front because the start of the last character is only known by walking up to
  // it; a final byte alone cannot show a multi-byte space such as U+00A0.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    last = r.cp;
    i += r.len;
  }
  return IsSpace(first) || IsSpace(last);
}

base::Error validateBoundedText(std::string_view fieldName, std::string_view value,
                                size_t maxBytes) {
  // Counts bytes, not characters, and comes before any decoding.
  if (value.size() > maxBytes)
    return Invalid(fmt::format("{} exceeds {} bytes", fieldName, maxBytes));
  // Remembered instead of returned at once, so that a bad byte further on still takes precedence:
  // "\t\xff" is reported as invalid UTF-8.
  bool control = false;
  for (size_t i = 0; i < value.size();) {
    Rune r = DecodeRune(value, i);
    if (r.cp == kBadByte) return Invalid(fmt::format("{} contains invalid UTF-8", fieldName));
    control = control || IsControl(r.cp);
    i += r.len;
  }
  if (control) return Invalid(fmt::format("{} contains control characters", fieldName));
  return {};
}

base::Error validateCompletedAt(std::string_view value, completionInstant now) {
  std::optional<completionInstant> t = parseCompletionTime(value);
  if (!t) return Invalid("completedAt is not a valid RFC 3339 timestamp");
  // Strict comparisons on whole instants keep both bounds inclusive down to the nanosecond.
  if (*t > now.PlusSeconds(kFutureLeewaySeconds)) return Invalid("completedAt is in the future");
  if (*t < now.PlusSeconds(-kMaxAgeSeconds)) return Invalid("completedAt is too far in the past");
  return {};
}

base::Error validateCompletedAt(std::string_view value, const base::Clock& clock) {
  return validateCompletedAt(value, completionInstantOf(clock.Now()));
}

std::string boundedIdentityField(std::string_view value, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(value.size(), maxBytes));
  for (size_t i = 0; i < value.size();) {
    Rune r = DecodeRune(value, i);
    i += r.len;
    // Must come before the control test, which would otherwise drop kBadByte as a control
    // character instead of keeping it as U+FFFD. The replacement takes three bytes where the input
    // had one, so the limit is checked against the output size.
    const int32_t cp = r.cp == kBadByte ? 0xFFFD : r.cp;
    if (IsControl(cp)) continue;
    // Stops instead of skipping, so the result never continues with a shorter character after one
    // that did not fit.
    if (out.size() + RuneLength(cp) > maxBytes) break;
    AppendRune(&out, cp);
  }
  return out;
}

base::Result<completionRecordWriteSpec> buildCompletionSpec(const completionWriteRequest& req,
                                                            const completionCaller& caller,
                                                            std::string_view ns, int64_t orgId,
                                                            const base::Clock& clock,
                                                            const sdk::log::Logger& logger) {
  const completionInstant now = completionInstantOf(clock.Now());

  if (req.guide_id.empty() || req.guide_source.empty()) {
    return Invalid("guideId and guideSource are required");
  }
  // Runs before the bounded checks, so a key of only tabs is reported as missing rather than as
  // containing control characters.
  if (!hasNonSpace(req.idempotency_key)) return Invalid("idempotencyKey is required");
  // Row order is the order in which failures are reported. Empty optional texts such as pathId
  // pass, and the references stay valid because `req` outlives the loop.
  const struct {
    std::string_view name;
    const std::string& value;
    size_t max;
  } bounded[] = {
      {"guideId", req.guide_id, 256},
      {"guideSource", req.guide_source, 256},
      {"pathId", req.path_id, 256},
      {"guideTitle", req.guide_title, 1024},
      {"idempotencyKey", req.idempotency_key, 256},
      {"attemptId", req.attempt_id, 256},
  };
  for (const auto& b : bounded) RETURN_IF_ERROR(validateBoundedText(b.name, b.value, b.max));
  if (!isOneOf(completionSources, req.source)) return Invalid("invalid source");
  if (!isOneOf(guideCategories, req.guide_category)) return Invalid("invalid guideCategory");
  if (!isOneOf(completionPlatforms, req.platform)) return Invalid("invalid platform");
  if (req.completion_percent < 0 || req.completion_percent > 100) {
    return Invalid("completionPercent out of range");
  }
  // The text is valid UTF-8 without control characters by now, so the first and last code points
  // are real characters.
  if (!req.attempt_id.empty() && hasOuterSpace(req.attempt_id)) {
    return Invalid("invalid attemptId");
  }
  if (!req.attempt_started_at.empty()) {
    std::optional<completionInstant> started = parseCompletionTime(req.attempt_started_at);
    // Compares instants, not texts, so "0001-01-01T01:00:00+01:00" is caught as the zero instant
    // too.
    if (!started || *started == kZeroCompletionInstant ||
        *started > now.PlusSeconds(kFutureLeewaySeconds)) {
      return Invalid("invalid attemptStartedAt");
    }
  }
  RETURN_IF_ERROR(validateCompletedAt(req.completed_at, now));

  int64_t duration_seconds = 0;
  // A missing duration is stored as 0 without a log line.
  if (req.duration_ms) {
    const int64_t received = *req.duration_ms;
    const int64_t clamped = std::clamp<int64_t>(received, 0, kMaxDurationMs);
    if (clamped != received) {
      logger.Info("completion write: durationMs out of range, clamped", "received", received,
                  "clamped", clamped);
    }
    // Drops the part below a second: 1999 becomes 1.
    duration_seconds = clamped / 1000;
  }

  // Request texts are copied as received, without trimming or rewriting; completed_at keeps its
  // own offset and fraction. The idempotency key and the attempt id are checked above but not
  // written here.
  completionRecordWriteSpec spec;
  spec.guide_id = req.guide_id;
  spec.guide_source = req.guide_source;
  spec.guide_title = req.guide_title;
  spec.path_id = req.path_id;
  spec.source = req.source;
  spec.completed_at = req.completed_at;
  spec.duration_seconds = duration_seconds;
  spec.completion_percent = req.completion_percent;
  spec.guide_category = req.guide_category;
  spec.platform = req.platform;
  // The caller holds only views, so the spec takes its own copies.
  spec.user_id = std::string(caller.user_id);
  spec.user_login = boundedIdentityField(caller.user_login, kIdentityFieldBytes);
  spec.user_display_name = boundedIdentityField(caller.user_display_name, kIdentityFieldBytes);
  spec.recorded_at = formatCompletionTimeUTC(now, /*with_fraction=*/false);
  spec.org_id = orgId;
  spec.stack_namespace = std::string(ns);
  spec.schema_version = 1;
  return spec;
}

}  // namespace plugin
