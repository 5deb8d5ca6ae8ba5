// The step that follows a stored completion: marking the caller's assignments that the
// completion may have satisfied. The completion routes call `writeSatisfiedAssignments` at each
// moment a done record is known to be stored; for now the step does nothing but hand the call to
// a hook that tests set, so that they see exactly when and with what the routes call it.
//
//   writeSatisfiedAssignments(app, r, user_id, completionReadViewOf(spec),
//                             satisfactionSource::written);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/plugin/completion_records_model.h"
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

// Starts the satisfaction step for `user_id` after `record` (a done record) was stored or found
// stored. Returns at once and never changes the response.
void writeSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                               std::string_view user_id, const completionRecordSpec& record,
                               satisfactionSource source);

namespace internal {
// Receives every call of `writeSatisfiedAssignments` until replaced; an empty hook receives
// none. Process-wide, for tests. Safe to call while routes run.
void SetSatisfactionHook(std::function<void(const satisfactionCall&)> hook);
}  // namespace internal

}  // namespace plugin
