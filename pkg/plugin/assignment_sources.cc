#include "pkg/plugin/assignment_sources.h"

namespace plugin {

obligationSources obligationSourcesFor(App& app, const sdk::httpadapter::Request& r) {
  (void)app;
  (void)r;
  obligationSources sources;  // the process's path-index fetcher
  sources.custom_guides = nullptr;
  sources.packages = nullptr;
  return sources;
}

}  // namespace plugin
