// Attempt writes: one record per user and attempt, created on the first report and raised in
// place as progress grows, through a read-merge-replace that the host's resourceVersion check
// serialises. Progress never moves backwards, and a done record is never made partial again.
//
//   attemptUpsert up = upsertCompletionAttempt(r, updater, ns, name, spec);
//   if (up.err.ok() && up.outcome == attemptOutcome::unchanged) { ... nothing was written ... }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_tree.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/completion_records_model.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;

// Logged as its number.
enum class attemptOutcome : int { created = 0, updated = 1, unchanged = 2 };

// "completion attempt: stored record belongs to another user or guide".
const base::Error& ErrAttemptConflict();
// "completion attempt: write contended": three tries lost to concurrent writers.
const base::Error& ErrAttemptContended();

// What an upsert did: the outcome and the resulting spec (the one written for `created` and
// `updated`, the stored one for `unchanged`), or an error.
struct attemptUpsert {
  attemptOutcome outcome = attemptOutcome::unchanged;
  completionRecordWriteSpec spec;
  base::Error err;
};

// At most three tries, without delay, each reading the record first: absent, it is created
// with the attempt-started-at annotation (a 409 tries again); stored for another user or guide,
// the upsert ends with `ErrAttemptConflict()`; stored at the same or a higher percent, nothing
// is written; otherwise the merge is replaced (a 409, or a 404 "NotFound", tries again). A read
// that fails otherwise, or any other write failure, ends the upsert with that error.
attemptUpsert upsertCompletionAttempt(const sdk::httpadapter::Request& r,
                                      completionRecordUpdater& updater, std::string_view ns,
                                      std::string_view name, const completionRecordWriteSpec& spec);

// The stored object with the progress of `update` merged into its "spec" (an object put in its
// place when it is not one): "completionPercent", "recordedAt", "guideTitle", "guideCategory",
// "pathId", "userLogin", "userDisplayName" and "platform"; at 100 or more also "completedAt",
// "source" and "durationSeconds". Everything else, resourceVersion, annotations and unknown
// members included, stays byte for byte as read.
base::Json mergeAttemptUpdate(const storedCompletionRecord& stored,
                              const completionRecordWriteSpec& update);

// Whether the host refused a record because its stored schema still requires "completedAt": an
// upstream 422 whose Status object has reason "Invalid" and only causes of field
// "spec.completedAt" with reason "FieldValueRequired".
bool isSchemaNotReady(const base::Error& err);

// The attempt road of the write route, after validation: applies the partial-report overrides
// below 100, upserts, and answers 201 (created) or 200 (updated, unchanged) {"name": name}, or
// the failure.
void handleCompletionAttemptWrite(App& app, sdk::httpadapter::ResponseWriter& w,
                                  const sdk::httpadapter::Request& r,
                                  completionRecordUpdater& updater, std::string_view ns,
                                  std::string_view user_id, std::string_view attempt_id,
                                  completionRecordWriteSpec spec);

}  // namespace plugin
