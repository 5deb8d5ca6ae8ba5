/*
 * Carries out the status writes that mark assignments satisfied, on a shared pool. A stored
 * completion enters through writeSatisfiedAssignments, which calls the hook on the request's own
 * thread and then queues syncSatisfiedAssignments; a read that already knows its satisfied
 * assignments enters through markSatisfiedInBackground. Both go through dispatchStatusWrite, which
 * gives the task its own hold on everything it reads, and both end in markAssignmentSatisfied. The
 * hook and the pool are process-wide, each behind its own mutex that is held only to copy or swap
 * a shared pointer.
 */
#include "pkg/plugin/assignment_satisfaction.h"

#include <exception>
#include <mutex>
#include <utility>

#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_sources.h"
#include "sdk/backend/middleware.h"

namespace plugin {
namespace {

using satisfactionHook = std::function<void(const satisfactionCall&)>;

// Allocated once and never freed, so a thread still running while the process exits cannot lock a
// destroyed mutex.
std::mutex& HookMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Guarded by HookMu(); held as a shared pointer so that a call runs the hook outside the lock.
std::shared_ptr<const satisfactionHook>& Hook() {
  static auto* hook = new std::shared_ptr<const satisfactionHook>;
  return *hook;
}

void CallHook(const sdk::httpadapter::Request& r, std::string_view user_id,
              const completionRecordSpec& record, satisfactionSource source) {
  // This copy keeps the hook alive even if SetSatisfactionHook replaces it during the call. With
  // the lock released, a hook may also set another hook without deadlock.
  std::shared_ptr<const satisfactionHook> hook;
  {
    std::lock_guard<std::mutex> lock(HookMu());
    hook = Hook();
  }
  if (hook == nullptr || !*hook) return;
  satisfactionCall call;
  call.user_id = std::string(user_id);
  call.record = record;
  call.source = source;
  // Without a plugin context the call is still delivered, with ns left empty.
  if (const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx)) {
    call.ns = pc->namespace_;
  }
  (*hook)(call);
}

std::mutex& PoolMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Guarded by PoolMu(). Never destroyed with the process: its threads may still be finishing a
// write when the process ends, and they own what they touch.
std::shared_ptr<base::BoundedTasks>& Pool() {
  static auto* pool = new std::shared_ptr<base::BoundedTasks>(std::make_shared<base::BoundedTasks>(
      base::BoundedTasks::Options{.threads = kStatusWriteThreads, .queue = kStatusWriteQueue}));
  return *pool;
}

// Returns a copy of the pointer, so a pool swapped out by SetAssignmentWritePool lives on while a
// caller is using it.
std::shared_ptr<base::BoundedTasks> CurrentPool() {
  std::lock_guard<std::mutex> lock(PoolMu());
  return Pool();
}

// Same guide, source and completion time: the same completion.
bool sameCompletion(const completionRecordSpec& a, const completionRecordSpec& b) {
  return a.guide_id == b.guide_id && a.guide_source == b.guide_source &&
         a.completed_at == b.completed_at;
}

}  // namespace

bool dispatchStatusWrite(App& app, const sdk::httpadapter::Request& r,
                         const sdk::log::Logger& logger, statusWriteTask task) {
  // Gives null when no shared pointer owns the instance; the task could not keep such an instance
  // alive, so it is refused.
  std::shared_ptr<App> owner = app.weak_from_this().lock();
  if (owner == nullptr) {
    logger.Warn("assignment status write dropped", "reason", "instance not shared");
    return false;
  }
  // Shared so that copying the closure does not copy the request again.
  auto copy = std::make_shared<sdk::httpadapter::Request>(r);
  copy->ctx = r.ctx.WithoutCancel();
  auto run = [owner = std::move(owner), copy = std::move(copy), logger, task = std::move(task)]() {
    try {
      task(*owner, *copy);
    } catch (const std::exception& e) {
      logger.Error("assignment status write panicked", "panic", std::string_view(e.what()));
    } catch (...) {
      // Reached by thrown values that do not derive from std::exception, which carry no message to
      // log.
      logger.Error("assignment status write panicked", "panic", "unknown exception");
    }
  };
  // One pointer serves both the submit and the statistics below, so the logged reason comes from
  // the pool that refused the task.
  const std::shared_ptr<base::BoundedTasks> pool = CurrentPool();
  if (pool->TrySubmit("assignment status write", std::move(run))) return true;
  logger.Warn("assignment status write dropped", "reason",
              pool->GetStats().stopping ? "stopping" : "queue full", "queue",
              static_cast<int64_t>(kStatusWriteQueue));
  return false;
}

void markAssignmentSatisfied(const base::Context& ctx, assignmentLister& lister,
                             std::string_view ns, const sdk::log::Logger& logger,
                             const assignmentSpec& assignment) {
  base::Error err =
      lister.UpdateStatus(ctx, ns, assignment.name, assignment.resource_version, true);
  if (!err.ok())
    logger.Info("assignment status write failed", "name", assignment.name, "error", err);
}

void markSatisfiedInBackground(App& app, const sdk::httpadapter::Request& r,
                               std::shared_ptr<assignmentLister> lister, std::string ns,
                               std::vector<assignmentSpec> assignments) {
  if (assignments.empty()) return;
  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  // The result is ignored because a dropped task has already been logged.
  dispatchStatusWrite(
      app, r, logger,
      [lister = std::move(lister), ns = std::move(ns), assignments = std::move(assignments),
       logger](App&, const sdk::httpadapter::Request& copy) {
        // The limit starts when the task runs, so time spent in the queue does not use it up. The
        // assignments share it, and a failed write does not stop the loop.
        const base::Context ctx = copy.ctx.WithTimeout(kAssignmentDrainTimeout);
        for (const assignmentSpec& a : assignments) {
          markAssignmentSatisfied(ctx, *lister, ns, logger, a);
        }
      });
}

void writeSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                               std::string_view user_id, const completionRecordSpec& record,
                               satisfactionSource source) {
  CallHook(r, user_id, record, source);
  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  // A create that found the name taken may have found another record there: only what the
  // listing shows counts then.
  const bool stored = source != satisfactionSource::alreadyExisted;
  // The user id and the record are copied because the caller's may be gone when the task runs.
  dispatchStatusWrite(app, r, logger,
                      [user = std::string(user_id), record, logger, stored](
                          App& owner, const sdk::httpadapter::Request& copy) {
                        syncSatisfiedAssignments(owner, copy, user, logger, record, stored);
                      });
}

void syncSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                              std::string_view user_id, const sdk::log::Logger& logger,
                              const completionRecordSpec& record, bool record_stored) {
  assignmentBackend backend = resolveAssignmentBackend(app, r);
  if (!backend) return;

  // The time limit covers the listing only; the status writes further down use r.ctx.
  base::Result<std::vector<assignmentSpec>> mine = [&] {
    const base::Context ctx = r.ctx.WithTimeout(kAssignmentDrainTimeout);
    return drainAssignments(ctx, backend.ns, user_id, *backend.lister);
  }();
  if (!mine.ok()) {
    logger.Info("assignment status write skipped", "error", mine.error());
    return;
  }

  std::unique_ptr<obligationEvaluator> evaluator =
      newObligationEvaluator(r.ctx, logger, obligationSourcesFor(app, r));
  std::vector<const assignmentSpec*> candidates;
  for (const assignmentSpec& a : *mine) {
    // A missing status counts as not satisfied. An assignment without a name is passed over, since
    // the write addresses it by name.
    if (a.name.empty() || a.status_satisfied.value_or(false)) continue;
    // A failure here skips this one assignment, and the others are still examined.
    const base::Result<obligationEvaluator::guideList>& guides = evaluator->assignmentGuides(a);
    if (!guides.ok()) {
      logger.Info("assignment status write skipped", "targetId", a.target_id, "error",
                  guides.error());
      continue;
    }
    for (const assignmentGuideIdentity& g : *guides) {
      if (g.guide_id == record.guide_id && g.matchesSource(record.guide_source)) {
        // Points into mine, which must stay unchanged until the last loop. The break adds an
        // assignment once even if its guides match twice.
        candidates.push_back(&a);
        break;
      }
    }
  }
  if (candidates.empty()) return;

  base::Result<std::vector<completionRecordSpec>> records =
      callerCompletionRecords(app, r, user_id);
  if (!records.ok()) {
    logger.Info("assignment status write skipped", "error", records.error());
    return;
  }
  if (record_stored) {
    bool listed = false;
    // Compares content, not names, so a record that the listing already shows is not added a
    // second time.
    for (const completionRecordSpec& rec : *records) listed = listed || sameCompletion(rec, record);
    if (!listed) records->push_back(record);
  }

  const userCompletions completions(*records);
  for (const assignmentSpec* a : candidates) {
    base::Result<obligationEvaluator::progressList> progress =
        evaluator->guideProgress(completions, *a);
    // A progress error leaves the assignment unmarked without a log line.
    if (!progress.ok() || !assignmentSatisfied(*progress)) continue;
    markAssignmentSatisfied(r.ctx, *backend.lister, backend.ns, logger, *a);
  }
}

// The stopped pool stays in place, so later dispatches reach it and are refused.
bool StopAssignmentWrites(std::chrono::nanoseconds wait) { return CurrentPool()->Shutdown(wait); }

namespace internal {

void SetSatisfactionHook(std::function<void(const satisfactionCall&)> hook) {
  // An empty function becomes a null pointer, which CallHook takes as no hook.
  auto next = hook ? std::make_shared<const satisfactionHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(HookMu());
  Hook() = std::move(next);
}

bool WaitAssignmentWritesIdle(std::chrono::nanoseconds timeout) {
  return CurrentPool()->WaitIdle(timeout);
}

std::shared_ptr<base::BoundedTasks> SetAssignmentWritePool(
    std::shared_ptr<base::BoundedTasks> pool) {
  std::lock_guard<std::mutex> lock(PoolMu());
  // After the swap the parameter holds the former pool, which the caller can put back. Tasks
  // already given to that pool stay with it.
  std::swap(Pool(), pool);
  return pool;
}

}  // namespace internal

}  // namespace plugin
