/*
 * Supplies the online source with repositories taken from the process's package cache. Each
 * request for the repository asks the cache and copies the packages into a new immutable object,
 * which the caller shares and may keep. Package files go through a separate fetcher over the
 * process-wide manifest transport, not through the cache.
 */
#include "pkg/plugin/learning_paths_online_provider.h"

#include <string>
#include <utility>

#include "pkg/plugin/package_recommendations.h"

namespace plugin {
namespace {

class cachedPackageRepositoryProvider final : public packageRepositoryProvider {
 public:
  explicit cachedPackageRepositoryProvider(std::shared_ptr<packageCache> cache)
      : cache_(std::move(cache)), fetcher_(packageFileFetcherOver(manifestHTTPClient())) {}

  base::Result<std::shared_ptr<const onlinePackageRepository>> CachedRepository(
      const base::Context& ctx) const override {
    base::Result<packageRecommendations> r = cache_->Get(ctx);
    // The cache's error is passed on unchanged, and the online source returns it as "could not
    // check".
    if (!r.ok()) return r.error();
    return std::make_shared<const onlinePackageRepository>(
        onlinePackageRepositoryOf(r->baseUrl(), r->packages()));
  }

  base::Result<std::string> FetchPackageFile(const base::Context& ctx, std::string_view url,
                                             size_t max_bytes) const override {
    return fetcher_->FetchPackageFile(ctx, url, max_bytes);
  }

 private:
  const std::shared_ptr<packageCache> cache_;
  const std::shared_ptr<const packageFileFetcher> fetcher_;
};

}  // namespace

onlinePackageRepository onlinePackageRepositoryOf(std::string_view base_url,
                                                  const std::vector<PackageEntry>& packages) {
  onlinePackageRepository out;
  out.base_url = std::string(base_url);
  out.packages.reserve(packages.size());
  for (const PackageEntry& p : packages) {
    // The manifest is handed over as the entry holds it; where there is none,
    // resolveOnlinePathGuides fetches it.
    out.packages.push_back(onlinePackage{p.id, p.path, p.manifest});
  }
  return out;
}

std::shared_ptr<const packageRepositoryProvider> newPackageRepositoryProvider(const App& app) {
  // A null provider is a valid result: onlinePathGuides then answers "not found" for every target.
  if (app.process.packages == nullptr) return nullptr;
  return std::make_shared<cachedPackageRepositoryProvider>(app.process.packages);
}

}  // namespace plugin
