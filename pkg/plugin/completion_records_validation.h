// Validation of a completion write and the building of the "spec" member that is stored. Every
// check has its own message, which is the text the create route returns to the client; the checks
// run in a fixed order and the first failure wins.
//
//   base::Result<completionRecordWriteSpec> spec = buildCompletionSpec(
//       req, {user_id, login, display_name}, ns, org_id, base::Clock::Real(), logger);
//   if (!spec.ok()) writeError(w, spec.error().Message(), 400);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/completion_records_write_request.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// The caller as the verified ID token names them.
struct completionCaller {
  std::string_view user_id;
  std::string_view user_login;
  std::string_view user_display_name;
};

// Fails with "%s exceeds %d bytes" when `value` is longer than `maxBytes`, then with
// "%s contains invalid UTF-8", then with "%s contains control characters" (a code point below
// U+0020, or U+007F; U+0080 to U+009F pass). The empty text passes.
base::Error validateBoundedText(std::string_view fieldName, std::string_view value,
                                size_t maxBytes);

// Fails with "completedAt is not a valid RFC 3339 timestamp" (the empty text included),
// "completedAt is in the future" (after now + 5 minutes) or "completedAt is too far in the past"
// (before now - 30 days); both bounds are accepted.
base::Error validateCompletedAt(std::string_view value, completionInstant now);
// The same with now read once from `clock`.
base::Error validateCompletedAt(std::string_view value, const base::Clock& clock);

// `value` made safe to store: each byte that does not start a valid UTF-8 sequence becomes
// U+FFFD, code points below U+0020 and U+007F are dropped, and the text ends before the first
// code point that would make it longer than `maxBytes`. Always valid UTF-8, never cut inside a
// character.
std::string boundedIdentityField(std::string_view value, size_t maxBytes);

// Runs the checks of a write in order and builds the "spec" member to store, reading now once from
// `clock`. A "durationMs" outside 0 to 86400000 is clamped and logged at Info through `logger`
// ("completion write: durationMs out of range, clamped", "received", "clamped"); it is not a
// failure. Its attempt_started_at stays empty.
base::Result<completionRecordWriteSpec> buildCompletionSpec(const completionWriteRequest& req,
                                                            const completionCaller& caller,
                                                            std::string_view ns, int64_t orgId,
                                                            const base::Clock& clock,
                                                            const sdk::log::Logger& logger);

// Helpers shared with the decoders and tests.
bool isValidUTF8(std::string_view s);
// Whether the text has a code point other than white space (Unicode's White_Space set; a byte
// that is not valid UTF-8 is not white space).
bool hasNonSpace(std::string_view s);
// Whether the text begins or ends with a white-space code point.
bool hasOuterSpace(std::string_view s);

}  // namespace plugin
