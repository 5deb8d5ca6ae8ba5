// The caller's view of completions: "/completion-records/my" answers the caller's collated
// completions and in-progress attempts from the completion index, and
// "/completion-records/capability" answers only whether completion records can be used here
// (identity, configuration, the host's reachability), warming the index as it goes.
//
// A cause that will not pass by itself (no identity, no backend, the host refuses the listing)
// is a normal 200 answer with {"available": false, ...}; a cause that may pass, with no index
// to fall back on, is 503 "completion-records-unavailable" with "Retry-After" "30".
//
//   GET /completion-records/my
//   200 {"capability":{"available":true,"progressRecords":true},"userId":"user:1",
//        "completions":[...],"inProgress":[],"asOf":"2031-04-05T06:07:08Z"}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/route_gate.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// Whether completion records are usable: "diagnostics", "available", "reason",
// "progressRecords", in that order.
using completionCapability = routeCapability;

// The answer of "/completion-records/my". The lists point into `index`, which the answer holds
// so that they stay valid; a null list is written as [].
struct myCompletionsResponse {
  // Only when a stale index is served after a failed refresh.
  std::optional<guideProxyDiagnostic> diagnostics;
  completionCapability capability;
  std::string user_id;  // "userId", left out when empty
  completionIndexPtr index;
  const std::vector<collatedCompletion>* completions = nullptr;    // "completions"
  const std::vector<inProgressCompletion>* in_progress = nullptr;  // "inProgress"
  std::string as_of;  // "asOf", whole seconds in UTC; left out when empty
};

// "/completion-records/my", GET only (405 plain text otherwise). "refresh" forces a rebuild
// when its first value is exactly "1".
void handleMyCompletions(App& app, ResponseWriter& w, const Request& r);
// "/completion-records/capability", GET only; never forces a rebuild.
void handleCompletionCapability(App& app, ResponseWriter& w, const Request& r);

// The same two over `cache` in place of the process's cache (a test's cache on a clock it
// moves).
void serveMyCompletions(completionIndexCache& cache, App& app, ResponseWriter& w, const Request& r);
void serveCompletionCapability(completionIndexCache& cache, App& app, ResponseWriter& w,
                               const Request& r);

// Status 200 with the response; absent lists are written as [].
void writeMyCompletions(ResponseWriter& w, const myCompletionsResponse& response);

// The cold failure: no index and a cause that may pass. "Retry-After" "30" and 503
// {"error": "completion-records-unavailable", "diagnostics": the listing's diagnostic}.
void writeCompletionUnavailable(ResponseWriter& w, const base::Error& err);

}  // namespace plugin
