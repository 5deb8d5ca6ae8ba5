/*
 * Takes a POST with a guide completion and stores it on the host as a record of the verified
 * caller. The request passes identity, rate limit, backend lookup, decoding and spec building in
 * that order, and the first to fail writes the reply and ends it. A report with an attempt id goes
 * to the attempt upsert; one without is created under a name derived from caller and idempotency
 * key. After that create, the index is dropped, the satisfaction step runs and the name is sent
 * back.
 */
#include "pkg/plugin/completion_records_create.h"

#include <string>
#include <utility>

#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/completion_backend.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/completion_records_attempt.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_request.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/route_gate.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

constexpr std::string_view kOperation = "create";
// Logged for identity and backend refusals alike; the "reason" field tells them apart.
constexpr char kStructural[] = "completion write route unavailable (structural)";

}  // namespace

void writeCompletionRecordName(ResponseWriter& w, std::string_view name, int status) {
  writeJSON(
      w,
      [&](base::JsonWriter& j) {
        j.BeginObject();
        j.Key("name");
        j.String(name);
        j.EndObject();
      },
      status);
}

// Looks at the status alone, not at the reason in the body. It is also asked about a successful
// create, where there is no upstream error to find and the answer is false.
bool isAlreadyExistsUpstream(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  return up != nullptr && up->status == 409;
}

// Expects a failure: an ok error has no upstream status either and would be answered as a 503.
// Examples: no status gives 503, 302 gives 502, 429 stays 429 with a retry time, and 404 stays 404
// as a final rejection.
void writeCompletionUpstreamError(App& app, ResponseWriter& w, const Request& r,
                                  const base::Error& err) {
  const sdk::log::Logger log = app.ctxLogger(r.ctx);
  const std::optional<guideProxyDiagnostic> diagnostic =
      appPlatformDiagnostic(err, kCompletionRecordsResource, kOperation);
  const std::string reason = diagnostic ? diagnostic->reason : std::string();
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr) {
    if (base::As<auth::tokenExchangeError>(err) != nullptr) {
      log.Warn("completion write token exchange failed (transient, retried)", "reason", reason);
    } else {
      log.Debug("completion write transient (no upstream status)", "reason", reason);
    }
    writeRetryLater(w, 503, "completion-write-unavailable", diagnostic, "30");
    return;
  }
  const int status = up->status;
  // A reply the client did not expect (a redirect, another success, or a status below 200 that
  // no answer of ours may carry) is a bad gateway that may pass.
  const bool unexpected_success = status < 400;
  if (status == 408 || status == 429 || status >= 500 || unexpected_success) {
    log.Debug("completion write transient upstream failure", "status", status, "reason", reason);
    writeRetryLater(w, unexpected_success ? 502 : status, "completion-write-unavailable",
                    diagnostic, retryAfterFor(err));
    return;
  }
  // These branches differ only in what is logged; the reply below is the same for them.
  if (status == 401) {
    log.Warn("completion write unauthorized upstream (minted credential rejected, retried)",
             "status", status, "reason", reason);
  } else if (status == 403) {
    log.Warn("completion write forbidden upstream (disarms client, records retained)", "status",
             status, "reason", reason);
  } else {
    log.Info("completion write terminal upstream failure", "status", status, "reason", reason);
  }
  writeErrorDiagnostics(w, status, "completion-write-rejected", diagnostic);
}

void handleCreateCompletionRecord(App& app, ResponseWriter& w, const Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  const sdk::log::Logger log = app.ctxLogger(r.ctx);

  const completionWriter caller = completionWriterIdentity(app, r);
  switch (caller.outcome) {
    case identityOutcome::identityVerified:
      break;
    case identityOutcome::identityUnverifiable:
    // Both are answered 404 with the reason as the error, while an unavailable identity below is
    // answered as unauthenticated.
    case identityOutcome::signingKeysUnreachable: {
      const std::string_view reason = identityReason(caller.outcome);
      log.Info(kStructural, "reason", reason);
      writeErrorDiagnostics(w, 404, reason,
                            identityDiagnostic(kCompletionRecordsResource, kOperation));
      return;
    }
    case identityOutcome::identityUnavailable:
      writeUnauthenticated(w, kCompletionRecordsResource, kOperation);
      return;
  }
  // A missing login does not stop the write, because the record's name and owner rest on the
  // subject.
  if (caller.login.empty()) {
    log.Info("completion write: ID token carried no username claim, omitting userLogin");
  }

  // Before the body is read: malformed requests spend tokens too.
  const userRateLimiter::Decision rate = app.completionWriteRateLimiter->allow(caller.subject);
  if (!rate.allowed) {
    log.Debug("completion write rate-limited (local)");
    writeRateLimited(w, rate.wait);
    return;
  }

  const completionBackend backend = resolveCompletionWriteBackend(app, r);
  // The client pointer is dereferenced on both roads below, so this check has to come first.
  if (!backend) {
    log.Info(kStructural, "namespace", backend.ns, "reason", backend.reason);
    writeErrorDiagnostics(w, 404, backend.reason,
                          configurationDiagnostic(kCompletionRecordsResource, kOperation));
    return;
  }

  base::Result<completionWriteRequest> req = decodeCompletionWriteRequest(r);
  if (!req.ok()) {
    writeError(w, "invalid request body", 400);
    return;
  }
  base::Result<completionRecordWriteSpec> built = buildCompletionSpec(
      r, caller.subject, caller.login, caller.display_name, *req, backend.ns, log);
  if (!built.ok()) {
    // Unlike the fixed text for a body that cannot be decoded, this message reaches the client
    // word for word, so the builder's errors must be fit to show.
    writeError(w, built.error().Message(), 400);
    return;
  }
  completionRecordWriteSpec spec = std::move(built).value();

  if (!req->attempt_id.empty()) {
    // Without a start, the report's finish time stands in, even for a partial whose completedAt is
    // not stored.
    spec.attempt_started_at =
        !req->attempt_started_at.empty() ? req->attempt_started_at : req->completed_at;
    handleCompletionAttemptWrite(app, w, r, *backend.client, backend.ns, caller.subject,
                                 req->attempt_id, std::move(spec));
    return;
  }

  completionRecordObject object;
  object.api_version = AppGroupVersion();
  // The same caller and key give the same name, so a repeated request meets its own record and
  // gets a 409 instead of making a second one.
  object.metadata.name = completionRecordName(caller.subject, req->idempotency_key);
  object.metadata.namespace_ = backend.ns;
  object.spec = std::move(spec);
  const base::Error err = backend.client->Create(r.ctx, backend.ns, object);
  const bool existed = isAlreadyExistsUpstream(err);
  if (!err.ok() && !existed) {
    writeCompletionUpstreamError(app, w, r, err);
    return;
  }
  // Also done when the name was taken, since the index may not hold that record yet.
  invalidateCompletionIndex(backend.ns);
  // A name already taken may hold another request's record (the same key reused for another
  // guide): the step is told so, and relies on what is stored.
  writeSatisfiedAssignments(
      app, r, caller.subject, completionReadViewOf(object.spec),
      existed ? satisfactionSource::alreadyExisted : satisfactionSource::written);
  log.Debug("completion record created", "namespace", backend.ns, "guideSource",
            object.spec.guide_source, "guideId", object.spec.guide_id, "name",
            object.metadata.name);
  // A repeat gets the same 201 and name as the first request, so a client that lost the first
  // reply needs no special handling.
  writeCompletionRecordName(w, object.metadata.name, 201);
}

}  // namespace plugin
