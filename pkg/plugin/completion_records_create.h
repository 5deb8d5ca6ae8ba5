// The completion write route "/completion-records" (POST): who calls, the caller's write rate,
// the completion backend, the body and its spec, then either the plain create of the record
// named by the caller and the idempotency key (a record that already exists counts as created)
// or, with an "attemptId", the read-merge-replace of the attempt record. Also the answer of a
// failed write, shared by both roads.
#pragma once

#include <string_view>

#include "base/error.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;

// Serves "/completion-records".
void handleCreateCompletionRecord(App& app, sdk::httpadapter::ResponseWriter& w,
                                  const sdk::httpadapter::Request& r);

// Whether `err`, or an error it wraps, is an upstream answer 409.
bool isAlreadyExistsUpstream(const base::Error& err);

// The answer of a failed completion write: 503 "completion-write-unavailable" with
// "Retry-After" "30" without an upstream status; the upstream status itself (502 for statuses
// below 400) with the upstream's own "Retry-After" (else "30") for 408, 429, 5xx and statuses
// below 400; and
// the upstream 4xx "completion-write-rejected" without "Retry-After" for any other. Each with
// the create diagnostic and its log line.
void writeCompletionUpstreamError(App& app, sdk::httpadapter::ResponseWriter& w,
                                  const sdk::httpadapter::Request& r, const base::Error& err);

// {"name": name} with `status`: a write that stored (or found stored) its record.
void writeCompletionRecordName(sdk::httpadapter::ResponseWriter& w, std::string_view name,
                               int status);

}  // namespace plugin
