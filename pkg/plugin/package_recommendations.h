// "/package-recommendations": the package repository with its manifests, from a cache that
// every app instance of the process shares. A complete result, or a failure, is kept 6 hours;
// a result whose manifest budget ran out 15 minutes (an age equal to the lifetime refreshes).
// One refresh runs at a time: callers that arrive meanwhile wait for it ("shared"), and a
// waiter whose own Context ends leaves with that Context's error while the refresh goes on.
// Answers are decorated views of one immutable cached result, never copies of it.
//
//   base::Result<packageRecommendations> r = getCachedPackageRecommendations(app, ctx);
//   if (r.ok()) { for (const PackageEntry& p : r->packages()) ... }
//   else { guideProxyDiagnostic d = classifyGuideProxyError(r.error()); ... d.cache ... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/package_repository.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

// A repository result as the cache publishes it: never changed afterwards, and shared by every
// answer made from it. Its base URL and packages are encoded once, at publication.
struct publishedPackageRepository {
  PackageRecommendationsResponse response;
  std::string encoded_rest;  // `,"baseUrl":...,"packages":[...]}`
};

// One caller's answer: diagnostics of its own over the shared result.
struct packageRecommendations {
  std::optional<guideProxyDiagnostic> diagnostics;
  std::shared_ptr<const publishedPackageRepository> repository;

  const std::string& baseUrl() const { return repository->response.baseUrl; }
  const std::vector<PackageEntry>& packages() const { return repository->response.packages; }
  // The whole JSON answer, without the final newline.
  std::string Encode() const;
};

// The package cache. Safe for concurrent use; one lock guards the entry and the flight, and is
// never held across a fetch.
class packageCache {
 public:
  using refreshFunc = std::function<base::Result<packageRepositoryFetch>(const base::Context& ctx)>;

  static constexpr std::chrono::hours kLifetime{6};
  static constexpr std::chrono::minutes kPartialLifetime{15};

  // `refresh` fetches the repository; it runs on the thread of the caller that starts the
  // refresh, under that caller's values without its cancellation. Ages are read on `clock`'s
  // steady reading.
  explicit packageCache(refreshFunc refresh, const base::Clock& clock = base::Clock::Real());
  packageCache(const packageCache&) = delete;
  packageCache& operator=(const packageCache&) = delete;

  // A result or its failure, with cache "hit" (and its age), "shared" or "refresh"; a failure
  // carries its diagnostic as a `guideProxyError`. A waiter whose Context ends gets that
  // Context's error alone. Should the refresh throw, the waiters get an "unexpected-error"
  // failure, nothing is cached, and the exception goes on to the caller that ran it.
  base::Result<packageRecommendations> Get(const base::Context& ctx);

  // Callers waiting for the refresh under way (0 without one).
  int Waiters() const;
  bool Refreshing() const;

 private:
  struct packageCacheEntry {
    std::shared_ptr<const publishedPackageRepository> response;  // null on failure
    base::Error err;
    base::SteadyTime fetchedAt;
    bool partial = false;
  };
  struct packageRefreshFlight {
    std::condition_variable cv;                                  // waits on mu_
    bool done = false;                                           // guarded by mu_
    std::shared_ptr<const publishedPackageRepository> response;  // guarded by mu_
    base::Error err;                                             // guarded by mu_
    int waiters = 0;                                             // guarded by mu_
  };

  const refreshFunc refresh_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<packageCacheEntry> entry_;        // guarded by mu_
  std::shared_ptr<packageRefreshFlight> flight_;  // guarded by mu_
};

// A cache over the repository of `settings` (its URL, allowed hosts and trust file).
std::shared_ptr<packageCache> newPackageCache(std::shared_ptr<const Settings> settings,
                                              const base::Clock& clock = base::Clock::Real());

// The process-wide cache of the instance's process state.
base::Result<packageRecommendations> getCachedPackageRecommendations(const App& app,
                                                                     const base::Context& ctx);

// GET only (405 "Method not allowed" in plain text otherwise); no identity and no rate limit.
// 200 with the answer, or 503 {"diagnostics": ..., "error": "package-index-unavailable"}
// without "Retry-After".
void handlePackageRecommendations(App& app, ResponseWriter& w, const Request& r);
// The same over a cache of the caller's.
void servePackageRecommendations(packageCache& cache, const sdk::log::Logger& logger,
                                 ResponseWriter& w, const Request& r);

}  // namespace plugin
