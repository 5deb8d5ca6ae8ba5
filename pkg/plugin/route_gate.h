// The front that every data route shares: the method check, the caller's identity (the verdicts
// of app_platform_identity.h), the resource API backend of the call (feature toggle, namespace,
// app URL and on-behalf-of exchanger, then a client for the caller) and the answers that several
// routes give alike. A route file holds only what is particular to its route.
//
//   void handleThings(App& app, ResponseWriter& w, const Request& r) {
//     if (!requireMethod(w, r, "GET")) return;  // 405 "Method not allowed", plain text
//     callerIdentity caller = subjectFromIDToken(app, r);
//     if (caller.outcome != identityOutcome::identityVerified) {
//       writeCapability(w, routeCapability::unavailable(identityReason(caller.outcome),
//                                                       identityDiagnostic("things", "list")));
//       return;
//     }
//     appPlatformBackend backend = resolveAppPlatformBackend(app, r, aggregationToggle());
//     if (!backend) {
//       writeCapability(w, routeCapability::unavailable(
//                              backend.reason, configurationDiagnostic("things", "list")));
//       return;
//     }
//     base::Result<appPlatformListPage> page = backend.client->listPage(r.ctx, ...);
//     ...
//   }
//
// A family of routes wraps `resolveAppPlatformBackend` once (its toggle, its reasons, its own
// client type around the resource API client) and its routes call that wrapper.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/rate_limiter.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

// ---- Method

// How a route refuses another method.
enum class methodRefusal {
  // 405 with the plain-text body "Method not allowed" (the HTTP server's own refusal).
  plainText,
  // 405 {"error":"method not allowed"} with "Allow" naming the method: the read routes.
  jsonWithAllow,
};

// True when the request's method is exactly `method` (case matters); otherwise answers 405 and
// gives false.
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method,
                   methodRefusal refusal = methodRefusal::plainText);

// 405 "Method not allowed" as plain text: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", the text and a newline.
void writeMethodNotAllowed(ResponseWriter& w);

// ---- Diagnostics of the gate

// Stage "identity", outcome "error", reason "identity-unavailable": a caller that could not be
// verified, whatever the identity outcome was.
guideProxyDiagnostic identityDiagnostic(std::string_view resource, std::string_view operation);
// Stage "configuration", outcome "error", reason "proxy-unavailable": the resource API cannot be
// reached at all (no namespace, app URL or credential).
guideProxyDiagnostic configurationDiagnostic(std::string_view resource, std::string_view operation);

// ---- Backend

// What `resolveAppPlatformConfig` found; `reason` is empty when the resource API can be used.
struct appPlatformConfig {
  std::string app_url;
  std::string ns;
  std::string id_token;  // the raw "X-Norvale-Id" header, not trimmed
  std::string reason;
};

// For routes that use the resource API without any feature toggle.
inline constexpr std::string_view kNoToggle;

// Reads the namespace, the feature toggle `toggle` and the app URL of the call, in that order of
// checks: "feature-toggle-disabled", "namespace-unavailable", "app-url-unavailable". The toggle
// check is skipped for `kNoToggle`. The namespace is given in every case.
appPlatformConfig resolveAppPlatformConfig(const Request& r, std::string_view toggle);

// The resource API for one call: a client for the caller and the namespace it works in.
struct appPlatformBackend {
  std::shared_ptr<appPlatformListClient> client;  // null when unavailable
  std::string ns;                                 // in every case, for log lines
  // Empty with a client; else "feature-toggle-disabled", "namespace-unavailable",
  // "app-url-unavailable" or "obo-unavailable".
  std::string reason;

  explicit operator bool() const { return client != nullptr; }
};

// `resolveAppPlatformConfig`, then the App's exchanger ("obo-unavailable" without one), then a
// fresh client with the app URL, the exchanger, the raw ID token and the request's logger.
appPlatformBackend resolveAppPlatformBackend(App& app, const Request& r, std::string_view toggle);

// The read gate of the read routes. Sets "Cache-Control" "no-store"; answers another method
// than GET (JSON, with "Allow"), a caller that cannot be verified (403 with the identity reason;
// an empty subject is accepted) and a resource API that cannot be reached at all (503 "app
// platform proxy unavailable"; no toggle is tested), and then gives nothing. Otherwise gives
// the backend.
std::optional<appPlatformBackend> appPlatformReadClient(App& app, ResponseWriter& w,
                                                        const Request& r, std::string_view resource,
                                                        std::string_view operation);

// ---- Shared answers

// The order of the two members of an error body.
enum class errorKeys { errorFirst, diagnosticsFirst };

// {"error": error, "diagnostics": diagnostic} (or the other way round) with `status`; without a
// diagnostic {"error": error} alone.
void writeErrorDiagnostics(ResponseWriter& w, int status, std::string_view error,
                           const std::optional<guideProxyDiagnostic>& diagnostic,
                           errorKeys order = errorKeys::errorFirst);

// 401 {"error":"unauthenticated","diagnostics": the identity diagnostic}.
void writeUnauthenticated(ResponseWriter& w, std::string_view resource, std::string_view operation);

// Takes one token from `subject`'s bucket. When there is none, answers 429 {"error":
// "rate-limited"} with "Retry-After" in whole seconds (`writeRateLimited`) and gives false.
bool allowCallerRate(userRateLimiter& limiter, ResponseWriter& w, std::string_view subject);

// What a failure that may pass tells the browser to wait: the upstream answer's own
// "Retry-After" where it gave one, else "30".
std::string retryAfterFor(const base::Error& err);

// A failure that may pass: "Retry-After" (left out when `retry_after` is empty), then the error
// body with its diagnostic and `status` (503, or the upstream's own).
void writeRetryLater(ResponseWriter& w, int status, std::string_view error,
                     const std::optional<guideProxyDiagnostic>& diagnostic,
                     std::string_view retry_after, errorKeys order = errorKeys::errorFirst);

// The capability object of the read routes: whether the route's data can be had here and, when
// not, why. Members in this order: "diagnostics" (left out when absent), "available", "reason"
// (left out when empty), "progressRecords" (left out when false; the completion routes).
struct routeCapability {
  std::optional<guideProxyDiagnostic> diagnostics;
  bool available = false;
  std::string reason;
  bool progress_records = false;

  static routeCapability unavailable(std::string reason,
                                     std::optional<guideProxyDiagnostic> diagnostics = {});
  void WriteJson(base::JsonWriter& j) const;
};

// The capability alone, status 200: a cause that will not pass by itself (no identity, no
// backend, a refusal) answered as a normal answer.
void writeCapability(ResponseWriter& w, const routeCapability& capability);

}  // namespace plugin
