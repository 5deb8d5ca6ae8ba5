// What the evaluators of the assignment routes and of the background status writes reach: the
// path-index fetcher of the built-in catalogue, the organisation's custom guide catalogue and
// the package repository, for one call. The one place that wires those in.
//
//   std::unique_ptr<obligationEvaluator> ev =
//       newObligationEvaluator(r.ctx, logger, obligationSourcesFor(app, r));
#pragma once

#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_evaluator.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// The sources for the caller of `r`: the custom guide catalogue through the caller's custom
// guide backend (none when it is unavailable, and the custom source then finds nothing), and
// the process's package repository cache.
obligationSources obligationSourcesFor(App& app, const sdk::httpadapter::Request& r);

}  // namespace plugin
