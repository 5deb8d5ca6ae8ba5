// The online-path source's view of the package cache: the cached repository (fetched on first
// use, shared by every caller of the process) reduced to what path resolution reads, and the
// manifest fetcher for packages whose manifest the cache does not hold.
//
//   pathGuideSource online = onlinePathGuides(newPackageRepositoryProvider(app), logger);
#pragma once

#include <memory>

#include "pkg/plugin/app.h"
#include "pkg/plugin/learning_paths_online.h"
#include "pkg/plugin/package_model.h"

namespace plugin {

// What path resolution reads of a published repository: its base URL, and per package its id,
// path and manifest.
onlinePackageRepository onlinePackageRepositoryOf(std::string_view base_url,
                                                  const std::vector<PackageEntry>& packages);

// A provider over the App's package cache (it shares the cache, so it may outlive the App);
// manifests are fetched with `manifestHTTPClient`. Null when the App has no package cache.
std::shared_ptr<const packageRepositoryProvider> newPackageRepositoryProvider(const App& app);

}  // namespace plugin
