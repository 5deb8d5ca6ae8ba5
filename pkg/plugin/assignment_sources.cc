/*
 * Gathers, for one call, what obligation evaluation reads: custom guides are drained on behalf of
 * the request, while packages depend on the app alone.
 */
#include "pkg/plugin/assignment_sources.h"

#include "pkg/plugin/learning_paths_custom_drain.h"
#include "pkg/plugin/learning_paths_online_provider.h"

namespace plugin {

obligationSources obligationSourcesFor(App& app, const sdk::httpadapter::Request& r) {
  obligationSources sources;  // the process's path-index fetcher
  sources.custom_guides = newCustomGuideCatalogueDrain(app, r);
  sources.packages = newPackageRepositoryProvider(app);
  return sources;
}

}  // namespace plugin
