/*
 * Answers a GET for the caller's own assignments through a fixed chain: method, verified identity,
 * per-user rate limit, backend, assignment listing, completion records, evaluation. Each step that
 * fails writes its own response and returns, so later steps can rely on the earlier ones.
 * Evaluation runs through a progress callback that supplies an entry's guides and, on the side,
 * collects the assignments that have just become satisfied. Failed reads go through one function
 * that tells lasting refusals, answered 200 with a reason, from passing ones, answered 503.
 */
#include "pkg/plugin/assignment_my.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/assignment_sources.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/rate_limiter.h"

namespace plugin {
namespace {

assignmentEntry entryOf(const assignmentSpec& a, std::vector<assignmentGuideEntry> guides) {
  assignmentEntry e;
  e.target_type = a.target_type;
  e.target_id = a.target_id;
  e.track_id = a.track_id;
  e.target_source = a.target_source;
  e.rule_id = a.rule_id;
  e.assigned_by = a.assigned_by;
  e.assigned_at = a.assigned_at;
  e.due_at = a.due_at;
  e.accept_completions_from = a.accept_completions_from;
  // Must be computed before the move below empties `guides`. It comes from the guides and not from
  // the stored status, so an assignment stored as satisfied can still be answered as unsatisfied.
  e.satisfied = assignmentSatisfied(guides);
  e.guides = std::move(guides);
  e.lifecycle = a.lifecycle;
  return e;
}

void writeMyAssignments(ResponseWriter& w, const myAssignmentsResponse& response) {
  writeJSON(w, response, 200);
}

// An unavailable capability is a normal 200 answer; the fields left at their defaults make the
// body carry an empty "assignments" array and no user or time.
void writeUnavailable(ResponseWriter& w, std::string reason) {
  myAssignmentsResponse response;
  response.capability = routeCapability::unavailable(std::move(reason));
  writeMyAssignments(w, response);
}

}  // namespace

void EncodeJSON(base::JsonWriter& w, const assignmentEntry& e) {
  w.BeginObject();
  w.StringMember("targetType", e.target_type);
  w.StringMember("targetId", e.target_id);
  w.StringMemberOmitEmpty("trackId", e.track_id);
  w.StringMemberOmitEmpty("targetSource", e.target_source);
  w.StringMemberOmitEmpty("ruleId", e.rule_id);
  w.StringMemberOmitEmpty("assignedBy", e.assigned_by);
  w.StringMemberOmitEmpty("assignedAt", e.assigned_at);
  w.StringMemberOmitEmpty("dueAt", e.due_at);
  w.StringMemberOmitEmpty("acceptCompletionsFrom", e.accept_completions_from);
  w.BoolMember("satisfied", e.satisfied);
  if (!e.guides.empty()) {
    w.Key("guides");
    w.BeginArray();
    for (const assignmentGuideEntry& g : e.guides) EncodeJSON(w, g);
    w.EndArray();
  }
  w.StringMember("lifecycle", e.lifecycle);
  w.EndObject();
}

void EncodeJSON(base::JsonWriter& w, const myAssignmentsResponse& response) {
  w.BeginObject();
  w.Key("capability");
  response.capability.WriteJson(w);
  w.StringMemberOmitEmpty("userId", response.user_id);
  // Written even when empty, so a client finds [] here, while an entry without guides has no
  // "guides" key.
  w.Key("assignments");
  w.BeginArray();
  for (const assignmentEntry& e : response.assignments) EncodeJSON(w, e);
  w.EndArray();
  w.StringMemberOmitEmpty("asOf", response.as_of);
  w.EndObject();
}

bool assignmentEntryLess(const assignmentEntry& a, const assignmentEntry& b) {
  const std::optional<completionInstant> ta = parseCompletionTime(a.assigned_at);
  const std::optional<completionInstant> tb = parseCompletionTime(b.assigned_at);
  // Instants are compared, not texts: 2030-01-02T01:00:00+01:00 equals 2030-01-02T00:00:00Z and
  // falls through to the target keys. The operands are swapped to put the later one first.
  if (ta && tb && *ta != *tb) return *tb < *ta;
  // Two times that both fail to parse count as equal whatever their texts, which keeps this the
  // strict weak ordering that the sort requires.
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  return std::tie(a.target_type, a.target_id, a.track_id, a.rule_id) <
         std::tie(b.target_type, b.target_id, b.track_id, b.rule_id);
}

std::vector<assignmentEntry> shapeAssignments(const sdk::log::Logger& logger,
                                              const std::vector<assignmentSpec>& assignments,
                                              const assignmentProgressFunc& progress) {
  std::vector<assignmentEntry> out;
  out.reserve(assignments.size());
  for (const assignmentSpec& a : assignments) {
    base::Result<std::vector<assignmentGuideEntry>> p = progress(a);
    // A failure costs only this one entry; the rest of the answer is still served.
    if (!p.ok()) {
      logger.Info("assignment omitted, progress unavailable", "targetId", a.target_id, "ruleId",
                  a.rule_id, "error", p.error());
      continue;
    }
    out.push_back(entryOf(a, std::move(p).value()));
  }
  std::stable_sort(out.begin(), out.end(), assignmentEntryLess);
  return out;
}

void writeAssignmentsUnavailable(App& app, ResponseWriter& w) {
  (void)app;
  sdk::httpadapter::SetHeader(w.Header(), "Retry-After", "30");
  writeError(w, "assignments-unavailable", 503);
}

void writeAssignmentsReadFailure(App& app, ResponseWriter& w, const sdk::log::Logger& logger,
                                 std::string_view ns, std::string_view what,
                                 const base::Error& err) {
  // base::As also finds the error inside a wrapped one, so the reason survives context added on
  // the way up.
  if (const auto* unavailable = base::As<completionsUnavailableError>(err)) {
    writeUnavailable(w, unavailable->reason);
    return;
  }
  if (isTerminalUpstreamError(err)) {
    logger.Info(fmt::format("{} unavailable (terminal)", what), "namespace", ns, "error", err);
    // An upstream 403, for example, becomes the reason "upstream-403".
    const auto* up = base::As<appPlatformUpstreamError>(err);
    writeUnavailable(w, fmt::format("upstream-{}", up->status));
    return;
  }
  logger.Info(fmt::format("{} unavailable (transient)", what), "namespace", ns, "error", err);
  writeAssignmentsUnavailable(app, w);
}

void serveMyAssignments(const base::Clock& clock, App& app, ResponseWriter& w, const Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  callerIdentity caller = subjectFromIDToken(app, r);
  if (caller.outcome != identityOutcome::identityVerified) {
    writeUnavailable(w, std::string(identityReason(caller.outcome)));
    return;
  }
  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  // The bucket is keyed by the subject, so identity has to be verified first; refusing here also
  // spares the upstream listing.
  const userRateLimiter::Decision decision = app.assignmentsReadRateLimiter->allow(caller.subject);
  if (!decision.allowed) {
    logger.Debug("assignments read rate-limited (local)");
    writeRateLimited(w, decision.wait);
    return;
  }

  assignmentBackend backend = resolveAssignmentBackend(app, r);
  if (!backend) {
    writeUnavailable(w, std::move(backend.reason));
    return;
  }

  base::Result<std::vector<assignmentSpec>> mine = [&] {
    // The drain no longer stops when the client goes away, so this timeout is what bounds it.
    const base::Context ctx = r.ctx.WithoutCancel().WithTimeout(kAssignmentDrainTimeout);
    return drainAssignments(ctx, backend.ns, caller.subject, *backend.lister);
  }();
  if (!mine.ok()) {
    writeAssignmentsReadFailure(app, w, logger, backend.ns, "assignments", mine.error());
    return;
  }

  std::vector<completionRecordSpec> records;
  // Without assignments there is nothing to evaluate, so the completion listing is skipped.
  if (!mine->empty()) {
    base::Result<std::vector<completionRecordSpec>> got =
        callerCompletionRecords(app, r, caller.subject);
    if (!got.ok()) {
      writeAssignmentsReadFailure(app, w, logger, backend.ns, "completion records", got.error());
      return;
    }
    records = std::move(got).value();
  }

  std::unique_ptr<obligationEvaluator> evaluator =
      newObligationEvaluator(r.ctx, logger, obligationSourcesFor(app, r));
  auto satisfaction = evaluator->satisfactionFunc(records);
  std::vector<assignmentSpec> newly_satisfied;
  const assignmentProgressFunc progress = [&](const assignmentSpec& a) {
    base::Result<std::vector<assignmentGuideEntry>> p = satisfaction(a);
    if (!p.ok()) {
      logger.Info("assignment guides unavailable", "targetId", a.target_id, "trackId", a.track_id,
                  "error", p.error());
      return p;
    }
    // Queued for writing only if it has a name to write to, is not already stored as satisfied,
    // and is satisfied by the guides just computed. A missing stored status counts as false.
    if (!a.name.empty() && !a.status_satisfied.value_or(false) && assignmentSatisfied(*p)) {
      newly_satisfied.push_back(a);
    }
    return p;
  };

  myAssignmentsResponse response;
  response.assignments = shapeAssignments(logger, *mine, progress);
  // Has to follow shapeAssignments, whose calls to `progress` fill `newly_satisfied`; the list is
  // moved away here.
  markSatisfiedInBackground(app, r, backend.lister, backend.ns, std::move(newly_satisfied));
  logger.Debug("assignments served", "namespace", backend.ns, "callerAssignments",
               static_cast<int64_t>(response.assignments.size()));
  response.capability.available = true;
  response.user_id = std::move(caller.subject);
  response.as_of = formatCompletionTimeUTC(completionInstantOf(clock.Now()), false);
  writeMyAssignments(w, response);
}

void handleMyAssignments(App& app, ResponseWriter& w, const Request& r) {
  serveMyAssignments(base::Clock::Real(), app, w, r);
}

}  // namespace plugin
