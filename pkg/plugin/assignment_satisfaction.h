// Marking assignments satisfied in their stored status, in the background: after a completion
// is stored (`writeSatisfiedAssignments`, called by the completion routes) and after an
// assignments read found some newly satisfied (`markSatisfiedInBackground`). The work never
// delays or changes the answer of the request that starts it, and its failures are only
// logged; an assignment left unmarked is found again by the next read or completion.
//
// Tasks run on a small pool with a bounded queue: when the queue is full a task is dropped and
// logged. Each task holds the instance, the logger and a copy of the request (its context
// keeps the call's values but never ends), so a replaced instance or the end of the request
// frees nothing that the task still reads.
//
//   writeSatisfiedAssignments(app, r, user_id, completionReadViewOf(spec),
//                             satisfactionSource::written);
//   markSatisfiedInBackground(app, r, backend.lister, backend.ns, std::move(newly_satisfied));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_tasks.h"
#include "base/context.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/completion_records_model.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;

// How far the record handed to the step can be trusted to be what the host holds.
enum class satisfactionSource {
  // This request stored the record as given (a create that succeeded, a replace).
  written,
  // The record is the stored one, as just read back (an attempt report that changed nothing).
  readBack,
  // A create found the name already taken: the record given is the request's, and the stored
  // one may differ (a reused idempotency key with another guide). The step must rely on what is
  // stored, never on the record given.
  alreadyExisted,
};

// One call of the step, as the hook sees it.
struct satisfactionCall {
  std::string user_id;
  completionRecordSpec record;
  satisfactionSource source = satisfactionSource::written;
  std::string ns;  // the namespace of the request's plugin context
};

// Starts `syncSatisfiedAssignments` for `user_id` after `record` (a done record) was stored or
// found stored. Returns at once and never changes the response.
void writeSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                               std::string_view user_id, const completionRecordSpec& record,
                               satisfactionSource source);

// Writes "satisfied" true for each of `assignments`, in order, under one 60-second limit, in
// the background; nothing for an empty list.
void markSatisfiedInBackground(App& app, const sdk::httpadapter::Request& r,
                               std::shared_ptr<assignmentLister> lister, std::string ns,
                               std::vector<assignmentSpec> assignments);

// A background task: it runs on the request copy and with the instance that `dispatch` holds.
using statusWriteTask = std::function<void(App& app, const sdk::httpadapter::Request& r)>;

// Runs `task` in the background on a copy of `r` whose context keeps the values but is never
// cancelled and has no deadline. An exception that escapes the task is logged Error "assignment
// status write panicked" (key "panic") and ends only the task. A full queue drops the task with
// a Warn "assignment status write dropped"; so does an instance that no shared pointer owns.
// False when the task was dropped.
bool dispatchStatusWrite(App& app, const sdk::httpadapter::Request& r,
                         const sdk::log::Logger& logger, statusWriteTask task);

// The background step after a completion: the caller's unmarked active assignments that
// require the record's guide are evaluated against the caller's completion records (plus the
// record itself when `record_stored`, since a listing made right after the write may not show
// it yet) and each satisfied one is marked. Completion records are read only when some
// assignment requires the guide.
void syncSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                              std::string_view user_id, const sdk::log::Logger& logger,
                              const completionRecordSpec& record, bool record_stored);

// One status write, never retried; a failure is logged Info "assignment status write failed"
// with keys "name" and "error".
void markAssignmentSatisfied(const base::Context& ctx, assignmentLister& lister,
                             std::string_view ns, const sdk::log::Logger& logger,
                             const assignmentSpec& assignment);

// Threads and queue length of the process's pool of status writes.
inline constexpr size_t kStatusWriteThreads = 4;
inline constexpr size_t kStatusWriteQueue = 64;

// At process exit: refuses new tasks, drops the queued ones and waits at most `wait` for the
// running ones; true when none was left running.
bool StopAssignmentWrites(std::chrono::nanoseconds wait);

namespace internal {
// Receives every call of `writeSatisfiedAssignments` until replaced; an empty hook receives
// none. Process-wide, for tests. Safe to call while routes run.
void SetSatisfactionHook(std::function<void(const satisfactionCall&)> hook);
// Waits until no status write is queued or running; true when idle. For tests.
bool WaitAssignmentWritesIdle(std::chrono::nanoseconds timeout);
// Replaces the pool that runs status writes and returns the one it replaces. For tests.
std::shared_ptr<base::BoundedTasks> SetAssignmentWritePool(
    std::shared_ptr<base::BoundedTasks> pool);
}  // namespace internal

}  // namespace plugin
