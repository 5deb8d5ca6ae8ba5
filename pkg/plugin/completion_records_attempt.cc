/*
 * Keeps one record per user and attempt, raises its progress as reports arrive, and answers the
 * HTTP request that carried the report. The handler derives the record name, strips completion
 * data from partial reports, and hands the spec to an upsert that reads the record and then
 * creates, replaces or leaves it. A write that loses a race starts over from a fresh read, a
 * limited number of times. Errors become conflict, retry-later or upstream responses; on success
 * the completion index and satisfied assignments are brought up to date before the reply is
 * written.
 */
#include "pkg/plugin/completion_records_attempt.h"

#include <simdjson.h>

#include <utility>

#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/completion_records_create.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/route_gate.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

// Counts whole rounds of a read plus at most one write, the first one included.
constexpr int kAttemptTries = 3;

// A replace lost to a concurrent writer: the object changed (409) or vanished (404 with the
// host's own "NotFound").
bool isLostReplace(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr) return false;
  if (up->status == 409) return true;
  // A 404 with a different reason is not a race, so the caller gets it as an error instead of
  // looping.
  return up->status == 404 && upstreamStatusReasonOf(err) == "NotFound";
}

// Only identity fields are compared; title, category or path may differ between reports and are
// overwritten by the merge.
bool sameOwnerAndGuide(const completionRecordWriteSpec& stored,
                       const completionRecordWriteSpec& spec) {
  return stored.user_id == spec.user_id && stored.guide_source == spec.guide_source &&
         stored.guide_id == spec.guide_id;
}

// A missing key, a non-object or a non-string value makes the lookup fail, which counts as no
// match.
bool StringIs(simdjson::dom::element obj, std::string_view key, std::string_view want) {
  std::string_view got;
  return obj[key].get(got) == simdjson::SUCCESS && got == want;
}

}  // namespace

const base::Error& ErrAttemptConflict() {
  // Built once and never deleted, so the returned reference stays valid even during static
  // destruction.
  static const base::Error* err = new base::Error(
      base::Error::Sentinel("completion attempt: stored record belongs to another user or guide"));
  return *err;
}

const base::Error& ErrAttemptContended() {
  static const base::Error* err =
      new base::Error(base::Error::Sentinel("completion attempt: write contended"));
  return *err;
}

// Edits a copy of the raw stored JSON rather than building a new object, so anything not set here,
// such as metadata and the start annotation, goes back as it was read.
base::Json mergeAttemptUpdate(const storedCompletionRecord& stored,
                              const completionRecordWriteSpec& update) {
  base::Json out = stored.raw;
  base::Json& spec = out.ObjectAt("spec");
  spec.Set("completionPercent", base::Json::Int(update.completion_percent));
  spec.Set("recordedAt", base::Json::String(update.recorded_at));
  spec.Set("guideTitle", base::Json::String(update.guide_title));
  spec.Set("guideCategory", base::Json::String(update.guide_category));
  spec.Set("pathId", base::Json::String(update.path_id));
  spec.Set("userLogin", base::Json::String(update.user_login));
  spec.Set("userDisplayName", base::Json::String(update.user_display_name));
  spec.Set("platform", base::Json::String(update.platform));
  // A partial update leaves the stored completion fields alone: going from 40 to 70 changes the
  // percent but not completedAt, source or durationSeconds.
  if (update.completion_percent >= 100) {
    spec.Set("completedAt", base::Json::String(update.completed_at));
    spec.Set("source", base::Json::String(update.source));
    spec.Set("durationSeconds", base::Json::Int(update.duration_seconds));
  }
  return out;
}

// Check err first: outcome and spec are filled in only on success. The spec is the stored one when
// nothing changed, otherwise the one passed in.
attemptUpsert upsertCompletionAttempt(const sdk::httpadapter::Request& r,
                                      completionRecordUpdater& updater, std::string_view ns,
                                      std::string_view name,
                                      const completionRecordWriteSpec& spec) {
  attemptUpsert out;
  for (int attempt = 0; attempt < kAttemptTries; ++attempt) {
    base::Result<std::optional<storedCompletionRecord>> got = updater.Get(r.ctx, ns, name);
    if (!got.ok()) {
      out.err = got.error();
      return out;
    }
    if (got->has_value()) {
      const storedCompletionRecord& stored = **got;
      if (!sameOwnerAndGuide(stored.spec, spec)) {
        out.err = ErrAttemptConflict();
        return out;
      }
      // Progress never goes down, and a repeat is harmless: with 60 stored, reports of 40 or 60
      // write nothing, while 80 is merged.
      if (stored.spec.completion_percent >= spec.completion_percent) {
        out.outcome = attemptOutcome::unchanged;
        out.spec = stored.spec;
        return out;
      }
      const base::Error err = updater.Replace(r.ctx, ns, name, mergeAttemptUpdate(stored, spec));
      if (err.ok()) {
        out.outcome = attemptOutcome::updated;
        out.spec = spec;
        return out;
      }
      // The next round reads the newer object, or finds none after a deletion and takes the create
      // path.
      if (isLostReplace(err)) continue;
      out.err = err;
      return out;
    }
    completionRecordObject object;
    object.api_version = AppGroupVersion();
    object.metadata.name = std::string(name);
    object.metadata.namespace_ = std::string(ns);
    // Set only on creation, so later reports do not move the start time.
    object.metadata.annotations[AttemptStartedAtAnnotation()] = spec.attempt_started_at;
    object.spec = spec;
    const base::Error err = updater.Create(r.ctx, ns, object);
    if (err.ok()) {
      out.outcome = attemptOutcome::created;
      out.spec = spec;
      return out;
    }
    // Another report created it meanwhile: read it again and merge into it.
    if (isAlreadyExistsUpstream(err)) continue;
    out.err = err;
    return out;
  }
  // Reached only when every round lost its write to another writer.
  out.err = ErrAttemptContended();
  return out;
}

// True only if each listed cause is a missing spec.completedAt. One other cause makes it false, so
// a report that is invalid for another reason is not answered with a retry.
bool isSchemaNotReady(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr || up->status != 422 || up->body.empty()) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(up->body).get(doc) != simdjson::SUCCESS) return false;
  if (!StringIs(doc, "kind", "Status") || !StringIs(doc, "reason", "Invalid")) return false;
  simdjson::dom::array causes;
  // An empty list must be refused here, because the loop below would otherwise accept it.
  if (doc.at_pointer("/details/causes").get(causes) != simdjson::SUCCESS || causes.size() == 0) {
    return false;
  }
  for (simdjson::dom::element cause : causes) {
    if (!StringIs(cause, "field", "spec.completedAt") ||
        !StringIs(cause, "reason", "FieldValueRequired")) {
      return false;
    }
  }
  return true;
}

// Takes spec by value because partial reports are rewritten before storing.
void handleCompletionAttemptWrite(App& app, ResponseWriter& w, const Request& r,
                                  completionRecordUpdater& updater, std::string_view ns,
                                  std::string_view user_id, std::string_view attempt_id,
                                  completionRecordWriteSpec spec) {
  const sdk::log::Logger log = app.ctxLogger(r.ctx);
  const std::string name = completionAttemptRecordName(user_id, attempt_id);
  const int64_t percent = spec.completion_percent;
  if (percent < 100) {
    // A partial report is not a completion: no finish time, no duration, its own source.
    spec.completed_at.clear();
    spec.source = "objectives";
    spec.duration_seconds = 0;
  }

  attemptUpsert up = upsertCompletionAttempt(r, updater, ns, name, spec);
  if (!up.err.ok()) {
    if (base::Is(up.err, ErrAttemptConflict())) {
      log.Warn(
          "completion attempt write: stored record does not match the caller or guide "
          "(dropped)",
          "namespace", ns, "name", name);
      writeError(w, "attempt-conflict", 409);
    } else if (base::Is(up.err, ErrAttemptContended())) {
      log.Info("completion attempt write: contended, asking the client to retry", "namespace", ns,
               "name", name);
      // Limited to partials because their completedAt was cleared above; at 100 the same rejection
      // goes to the general upstream error reply.
      writeRetryLater(w, 503, "completion-write-contended", std::nullopt, "30");
    } else if (percent < 100 && isSchemaNotReady(up.err)) {
      log.Info("completion attempt write: schema does not accept a partial yet (retried)",
               "namespace", ns);
      writeRetryLater(w, 503, "schema-not-ready", std::nullopt, "30");
    } else {
      writeCompletionUpstreamError(app, w, r, up.err);
    }
    return;
  }

  // Judged from the resulting record, not the request: a late 40 percent report against a finished
  // record is unchanged yet done, so its assignments are still written, marked as read back.
  const bool done = !up.spec.completed_at.empty();
  // A done record read back unchanged still invalidates: its completion may not be in the index
  // yet if the report that stored it was never answered.
  if (up.outcome != attemptOutcome::unchanged || done) invalidateCompletionIndex(ns);
  if (done) {
    writeSatisfiedAssignments(app, r, user_id, completionReadViewOf(up.spec),
                              up.outcome == attemptOutcome::unchanged
                                  ? satisfactionSource::readBack
                                  : satisfactionSource::written);
  }
  log.Debug("completion attempt written", "namespace", ns, "name", name, "percent", percent,
            "outcome", static_cast<int>(up.outcome));
  writeCompletionRecordName(w, name, up.outcome == attemptOutcome::created ? 201 : 200);
}

}  // namespace plugin
