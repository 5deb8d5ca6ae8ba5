// The single-object read of the read routes: through the read gate, one `getItem`, and the
// object answered exactly as stored (compacted), or the failure with its status, error text and
// diagnostics. A route with answers of its own for some failures (the settings route's "never
// configured") reads with `readAppPlatformObject` and answers the failure itself.
//
//   base::Error failed = readAppPlatformObject(app, w, r, "interactiveguides", name, 8 << 20);
//   if (failed) writeAppPlatformReadFailure(w, "app platform read failed", failed,
//                                           "interactiveguides", "get");
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "pkg/plugin/app.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

// Reads the object `name` of `resource` (at most `maxBytes`) for the caller, with the browser's
// retry number (`readAttempt`) for the result log. Gives nothing when the request has been
// answered (by the gate, or with the object); gives the read's failure, unanswered, otherwise.
base::Error readAppPlatformObject(App& app, ResponseWriter& w, const Request& r,
                                  std::string_view resource, std::string_view name,
                                  size_t maxBytes);

// {"error": error, "diagnostics": `appPlatformDiagnostic` (err, resource, operation)} with
// `appPlatformReadErrorStatus` (err).
void writeAppPlatformReadFailure(ResponseWriter& w, std::string_view error, const base::Error& err,
                                 std::string_view resource, std::string_view operation);

// `readAppPlatformObject`, and a failure answered "app platform read failed".
void handleAppPlatformRead(App& app, ResponseWriter& w, const Request& r, std::string_view resource,
                           std::string_view name, size_t maxBytes);

// The browser's own retry number from the query "attempt", clamped to 1..10 (1 when missing or
// not a number).
int readAttempt(const Request& r);

// The status a read route answers for a failure: an upstream 400..599 other than 401 as it
// came, everything else 502.
int appPlatformReadErrorStatus(const base::Error& err);

}  // namespace plugin
