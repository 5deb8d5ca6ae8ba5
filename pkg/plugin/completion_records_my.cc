/*
 * Answers two GET routes from a completion index cached by namespace: one returns the caller's own
 * lists, the other whether completion records can be used at all. Both check the method, then
 * settle the caller's identity and backend, then read the cache. A read yields an index, possibly
 * a stale one with an error beside it, or just an error; such an error is either a refusal, sent
 * as a normal answer, or a failure that may pass, sent as 503. The handle functions pass the
 * process's cache to the serve functions, so both routes share one index.
 */
#include "pkg/plugin/completion_records_my.h"

#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/completion_backend.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/json_response.h"

namespace plugin {
namespace {

constexpr std::string_view kResource = "completionrecords";
constexpr std::string_view kOperation = "list";

// What both routes settle before reading the index: the caller and the backend, or the
// capability that says why completion records cannot be used.
struct completionReadGate {
  std::string subject;
  completionBackend backend;
  // Empty means go ahead; the routes dereference the backend's client only after checking this.
  std::optional<completionCapability> unavailable;
};

completionReadGate gateCompletionRead(App& app, const Request& r) {
  completionReadGate gate;
  callerIdentity caller = subjectFromIDToken(app, r);
  // Identity comes first, so an unverified caller is answered before any backend is resolved.
  if (caller.outcome != identityOutcome::identityVerified) {
    gate.unavailable = completionCapability::unavailable(
        std::string(identityReason(caller.outcome)), identityDiagnostic(kResource, kOperation));
    return gate;
  }
  gate.subject = std::move(caller.subject);
  gate.backend = resolveCompletionBackend(app, r);
  // The backend brings its own reason, such as obo-unavailable for a missing credential, and it is
  // passed on unchanged.
  if (!gate.backend) {
    gate.unavailable = completionCapability::unavailable(
        gate.backend.reason, configurationDiagnostic(kResource, kOperation));
  }
  return gate;
}

// An error that appPlatformDiagnostic cannot place becomes a default diagnostic, so an answer that
// must carry one still has it.
guideProxyDiagnostic listingDiagnostic(const base::Error& err) {
  return appPlatformDiagnostic(err, kResource, kOperation).value_or(guideProxyDiagnostic{});
}

// The diagnostic of an index served after its refresh failed.
guideProxyDiagnostic staleDiagnostic(const completionIndexCache& cache, const base::Error& err,
                                     const completionIndex& index) {
  // Starts from the failure's own diagnostic, so stage, reason and upstream status still name the
  // cause. A 503 met 90 s after the build comes out as degraded, http-error, 503, stale, 90000.
  guideProxyDiagnostic d = listingDiagnostic(err);
  d.outcome = "degraded";
  d.cache = "stale";
  d.cache_age_ms = cache.AgeMs(index);
  return d;
}

completionCapability availableCapability() {
  completionCapability c;
  c.available = true;
  c.progress_records = true;
  return c;
}

// A read that gave neither an index nor an error breaks the index's contract; it is answered
// as a failure that may pass rather than as data.
base::Error failureOf(const completionIndexResult& got) {
  if (!got.err.ok()) return got.err;
  return base::Error::New(base::Code::kInternal, "completion index: no index and no error");
}

// The failure shape of my-completions: the capability alone says why, with empty lists.
void writeMyCompletionsUnavailable(ResponseWriter& w, completionCapability capability) {
  myCompletionsResponse response;
  response.capability = std::move(capability);
  writeMyCompletions(w, response);
}

template <class T>
void writeList(base::JsonWriter& j, std::string_view key, const std::vector<T>* list) {
  // The key goes out before the null check, which is what turns a null list into an empty array
  // and not a missing member.
  j.Key(key);
  j.BeginArray();
  if (list != nullptr) {
    for (const T& item : *list) EncodeJSON(j, item);
  }
  j.EndArray();
}

}  // namespace

void serveMyCompletions(completionIndexCache& cache, App& app, ResponseWriter& w,
                        const Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  completionReadGate gate = gateCompletionRead(app, r);
  if (gate.unavailable) {
    writeMyCompletionsUnavailable(w, std::move(*gate.unavailable));
    return;
  }

  // Only the first value counts, and only the exact text "1".
  const bool forced = r.QueryValue("refresh") == "1";
  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  completionIndexResult got =
      cache.Get(r.ctx, gate.backend.ns, *gate.backend.client, forced, logger);

  // The index is tested before the error, since a failed refresh can return both and the old lists
  // are then still served.
  if (got.index) {
    myCompletionsResponse response;
    if (!got.err.ok()) response.diagnostics = staleDiagnostic(cache, got.err, *got.index);
    response.capability = availableCapability();
    response.user_id = std::move(gate.subject);
    // Looked up by response.user_id because gate.subject has just been moved from.
    response.completions = got.index->CompletionsOf(response.user_id);
    response.in_progress = got.index->InProgressOf(response.user_id);
    response.as_of =
        formatCompletionTimeUTC(completionInstantOf(got.index->as_of), /*with_fraction=*/false);
    // Moved last, as the lines above still read through got.index; from here on the response keeps
    // the lists' storage alive.
    response.index = std::move(got.index);
    writeMyCompletions(w, response);
    return;
  }

  const base::Error err = failureOf(got);
  // With no index, a 403 or 404 from the host counts as terminal, while a 429 or 500 goes out as
  // 503 and leaves a debug line.
  if (!isTerminalUpstreamError(err)) {
    logger.Debug("completion records unavailable (cold)", "reason",
                 classifyGuideProxyError(err).reason);
    writeCompletionUnavailable(w, err);
    return;
  }
  writeMyCompletionsUnavailable(
      w, completionCapability::unavailable("backend-unavailable", listingDiagnostic(err)));
}

void serveCompletionCapability(completionIndexCache& cache, App& app, ResponseWriter& w,
                               const Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  completionReadGate gate = gateCompletionRead(app, r);
  if (gate.unavailable) {
    writeCapability(w, *gate.unavailable);
    return;
  }

  completionIndexResult got = cache.Get(r.ctx, gate.backend.ns, *gate.backend.client,
                                        /*force=*/false, app.ctxLogger(r.ctx));
  if (got.index) {
    completionCapability capability = availableCapability();
    // The diagnostic goes inside the capability, which is the whole answer here; my-completions
    // puts it at the top level instead.
    if (!got.err.ok()) capability.diagnostics = staleDiagnostic(cache, got.err, *got.index);
    writeCapability(w, capability);
    return;
  }

  const base::Error err = failureOf(got);
  if (!isTerminalUpstreamError(err)) {
    writeCompletionUnavailable(w, err);
    return;
  }
  writeCapability(w,
                  completionCapability::unavailable("backend-unavailable", listingDiagnostic(err)));
}

void handleMyCompletions(App& app, ResponseWriter& w, const Request& r) {
  serveMyCompletions(processCompletionIndexCache(), app, w, r);
}

void handleCompletionCapability(App& app, ResponseWriter& w, const Request& r) {
  serveCompletionCapability(processCompletionIndexCache(), app, w, r);
}

void writeMyCompletions(ResponseWriter& w, const myCompletionsResponse& response) {
  writeJSON(
      w,
      [&](base::JsonWriter& j) {
        j.BeginObject();
        if (response.diagnostics) {
          j.Key("diagnostics");
          response.diagnostics->WriteJson(j);
        }
        j.Key("capability");
        response.capability.WriteJson(j);
        j.StringMemberOmitEmpty("userId", response.user_id);
        writeList(j, "completions", response.completions);
        writeList(j, "inProgress", response.in_progress);
        j.StringMemberOmitEmpty("asOf", response.as_of);
        j.EndObject();
      },
      200);
}

void writeCompletionUnavailable(ResponseWriter& w, const base::Error& err) {
  // For a failure the cache remembers, a retry before 30 s would get the same answer without the
  // host being asked.
  writeRetryLater(w, 503, "completion-records-unavailable", listingDiagnostic(err), "30");
}

}  // namespace plugin
