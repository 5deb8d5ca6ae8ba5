// The failure vocabulary of the resource API routes: the typed upstream failures, the
// machine-readable diagnostic that routes return beside an error, its classification from any
// error, the predicates routes use to choose between retry, refusal and degradation, and the one
// warning line per failed resource operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// The diagnostic object written under "diagnostics"; members are written in declaration order.
struct guideProxyDiagnostic {
  std::string stage;                                 // "stage", omitted when empty
  std::string resource;                              // "resource", omitted when empty
  std::string operation;                             // "operation", omitted when empty
  std::string outcome;                               // "outcome", always written
  std::string reason;                                // "reason", omitted when empty
  int upstream_status = 0;                           // "upstreamStatus", omitted when 0
  std::string cache;                                 // "cache", omitted when empty
  int64_t cache_age_ms = 0;                          // "cacheAgeMs", always written
  std::map<std::string, int64_t> manifest_failures;  // "manifestFailures", omitted when empty
  bool budget_exhausted = false;                     // "budgetExhausted", omitted when false

  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
  friend bool operator==(const guideProxyDiagnostic&, const guideProxyDiagnostic&) = default;
};

// The resource API answered with a status the operation does not accept. The error's text is
// `msg`; `body` is the start of the answer's body where the operation keeps it.
struct appPlatformUpstreamError final : base::ErrorDetail {
  int status = 0;
  std::string retry_after;
  std::string msg;
  std::string body;
};
base::Error AppPlatformUpstreamError(int status, std::string retry_after, std::string msg,
                                     std::string body = {});

// A failure that already knows its diagnostic; its text is `err`'s and it unwraps to `err`.
struct guideProxyError final : base::ErrorDetail {
  guideProxyDiagnostic diagnostic;
  base::Error err;
};
base::Error GuideProxyError(guideProxyDiagnostic diagnostic, base::Error err);
// A client-side failure with outcome "error", the reason and the upstream status filled in.
base::Error GuideProxyFailure(std::string_view reason, int upstream_status, base::Error err);

// Fills a diagnostic from any error; first match wins, through any wrapping.
guideProxyDiagnostic classifyGuideProxyError(const base::Error& err);

// The diagnostic of a failed resource operation, or none when `err` is empty.
std::optional<guideProxyDiagnostic> appPlatformDiagnostic(const base::Error& err,
                                                          std::string_view resource,
                                                          std::string_view operation);

// Writes the warning "Stridewell proxy operation failed" for a failure that operators should
// see; expected failures (cancellations, resources not served, absent objects that are normal,
// duplicate creates of completion records) write nothing. The error text is never logged.
void logAppPlatformResult(const sdk::log::Logger& logger, std::string_view ns,
                          std::string_view resource, std::string_view operation, int attempt,
                          const base::Error& err);

// The name written as "error_type": the type of the innermost error reached by following single
// causes. Our detail types give their own names ("NetworkError", "appPlatformUpstreamError",
// ...), a joined error "JoinedError", a plain error "Error".
std::string ErrorTypeName(const base::Error& err);

// The "reason" of a kept upstream body that is a status object ("kind" "Status"), or empty.
std::string upstreamStatusReasonOf(const base::Error& err);

// Whether retrying cannot help: an upstream 4xx other than 408 and 429, or a status below 200.
bool isTerminalUpstreamError(const base::Error& err);

// Whether a failure concerns every user of the namespace rather than this caller.
bool isNamespaceGlobalUpstreamError(const base::Error& err);

// The package-recommendations answer with its diagnostic set (cache state and age), or, with an
// error, a `guideProxyError` carrying the classified diagnostic. `Answer` has a member
// `std::optional<guideProxyDiagnostic> diagnostics`; the answer passed in is never changed.
template <class Answer>
base::Result<Answer> packageResponseDiagnostics(const Answer& answer, const base::Error& err,
                                                std::string_view cache, int64_t cache_age_ms) {
  if (cache_age_ms < 0) cache_age_ms = 0;
  if (!err.ok()) {
    guideProxyDiagnostic d = classifyGuideProxyError(err);
    d.cache = std::string(cache);
    d.cache_age_ms = cache_age_ms;
    return GuideProxyError(std::move(d), err);
  }
  Answer out = answer;
  guideProxyDiagnostic d;
  if (answer.diagnostics) {
    d = *answer.diagnostics;
  } else {
    d.outcome = "ok";
  }
  d.cache = std::string(cache);
  d.cache_age_ms = cache_age_ms;
  out.diagnostics = std::move(d);
  return out;
}

}  // namespace plugin
