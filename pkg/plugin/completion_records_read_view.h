// Decoding a stored spec straight into the read view, for listers that read pages with
// simdjson On-Demand. Kept apart from the model so that only decoders pull in simdjson.
//
//   completionRecordSpec view;
//   RETURN_IF_ERROR(decodeCompletionRecordSpec(spec_value, &view));
//   setCompletionRecordAnnotations(&view, updated_timestamp, attempt_started_at);
#pragma once

#include <simdjson.h>

#include "base/error.h"
#include "pkg/plugin/completion_records_model.h"

namespace plugin {

// Reads the read-view members of a stored "spec" object (null: nothing); other keys are
// skipped, each checked all the way down. Text members take a string or null, the two integers
// an integer within 64 bits or null; anything else is a JSON error. Leaves the two annotation
// fields alone.
base::Error decodeCompletionRecordSpec(simdjson::ondemand::value& spec, completionRecordSpec* out);

}  // namespace plugin
