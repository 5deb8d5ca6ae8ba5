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

// The sources for the caller of `r`. The custom guide catalogue and the package repository
// are not reachable from this backend yet: the custom source finds nothing and the online
// source finds nothing, so paths resolve through the built-in catalogue alone.
obligationSources obligationSourcesFor(App& app, const sdk::httpadapter::Request& r);

}  // namespace plugin
