/*
 * Fetches the repository index, then adds the manifests of the packages that have targeting,
 * several at a time and under one time budget. A failure of the index fails the whole fetch, while
 * a failed manifest is counted by reason in the diagnostic and leaves its package without one. The
 * manifest tasks write straight into the caller's packages and diagnostic, so the function that
 * starts them does not return or throw before they have ended. Slots and running tasks are counted
 * under one mutex, failure counts under another.
 */
#include "pkg/plugin/package_repository.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/background.h"
#include "base/error.h"

namespace plugin {
namespace {

// What a refresh's manifest fetches share. Lives until the last fetch has let go of it.
struct manifestFetches {
  std::mutex mu;
  std::condition_variable cv;       // waits on mu: a slot was freed, a fetch ended
  int free_slots = kManifestSlots;  // guarded by mu
  int running = 0;                  // guarded by mu
  std::mutex failures_mu;           // guards the diagnostic's failure counts
};

void CountFailure(manifestFetches& f, guideProxyDiagnostic& d, const std::string& reason) {
  std::lock_guard<std::mutex> g(f.failures_mu);
  ++d.manifest_failures[reason];
}

// Waits, on every way out of the loop, until no started fetch is left: they write into the
// caller's packages and diagnostic.
struct waitForFetches {
  explicit waitForFetches(manifestFetches& fetches) : f(fetches) {}
  manifestFetches& f;
  waitForFetches(const waitForFetches&) = delete;
  waitForFetches& operator=(const waitForFetches&) = delete;
  ~waitForFetches() {
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait(lock, [&] { return f.running == 0; });
  }
};

}  // namespace

void EncodePackageList(base::JsonWriter& w, const std::vector<PackageEntry>& packages) {
  w.Key("packages");
  w.BeginArray();
  for (const PackageEntry& p : packages) EncodeJSON(w, p);
  w.EndArray();
}

void EncodeJSON(base::JsonWriter& w, const PackageRecommendationsResponse& r) {
  w.BeginObject();
  if (r.diagnostics) {
    w.Key("diagnostics");
    r.diagnostics->WriteJson(w);
  }
  w.StringMember("baseUrl", r.baseUrl);
  EncodePackageList(w, r.packages);
  w.EndObject();
}

packageRepositorySource packageRepositorySourceFor(const Settings& settings) {
  return {settings.allowed_learning_hosts,
          defaultPackageRepositoryFetcher(packageFetchOptionsFor(settings))};
}

// Returns whether the budget ran out, which makes the result partial. Without a base URL or
// packages there is nothing to fetch and the answer is false.
bool enrichPackagesWithManifests(const base::Context& ctx, std::string_view base,
                                 std::vector<PackageEntry>& packages,
                                 const packageRepositorySource& source,
                                 guideProxyDiagnostic& diagnostic) {
  if (base.empty() || packages.empty()) return false;
  const base::Context budget = ctx.WithTimeout(kManifestBudget);
  auto fetches = std::make_shared<manifestFetches>();
  {
    // In a block of its own, so that its destructor has waited for the tasks before the budget is
    // read at the end.
    waitForFetches wait(*fetches);
    for (PackageEntry& package : packages) {
      if (!package.targeting) continue;
      std::string url = buildPackageFileURL(base, package.path, "manifest.json");
      if (url.empty()) {
        CountFailure(*fetches, diagnostic, "invalid-url");
        continue;
      }
      if (!isAllowedInteractiveLearningHost(url, source.allowed_hosts)) {
        CountFailure(*fetches, diagnostic, "blocked-url");
        continue;
      }
      {
        std::unique_lock<std::mutex> lock(fetches->mu);
        budget.Wait(lock, fetches->cv, [&] { return fetches->free_slots > 0; });
        // Also when a slot was just freed: no fetch starts once the budget has run out.
        if (budget.Done()) break;
        --fetches->free_slots;
        // Counted before the task is handed over. If the task did this itself, the final wait
        // could see zero while a task was still to start.
        ++fetches->running;
      }
      // The package, diagnostic and source are held by reference, which the final wait keeps
      // valid. The shared fetches are held by pointer, since a task still notifies after its count
      // has dropped and the waiting caller may have gone on.
      auto task = [fetches, &package, &diagnostic, &source, url = std::move(url), budget] {
        // Frees the slot and counts the fetch as ended, also when the fetch throws.
        struct release {
          manifestFetches& f;
          ~release() {
            {
              std::lock_guard<std::mutex> g(f.mu);
              ++f.free_slots;
              --f.running;
            }
            f.cv.notify_all();
          }
        } released{*fetches};
        // Runs after `released` is declared, so the slot is given back once the manifest is stored
        // or the failure counted.
        base::Result<std::string> body = source.fetcher(budget, url, kPackageManifestMaxBytes);
        if (!body.ok()) {
          CountFailure(*fetches, diagnostic, classifyGuideProxyError(body.error()).reason);
          return;
        }
        base::Result<base::Json> manifest = decodePackageManifest(*body);
        if (!manifest.ok()) {
          CountFailure(*fetches, diagnostic, "invalid-json");
          return;
        }
        package.manifest = std::move(manifest).value();
      };
      // If the task cannot be handed over, nothing else would lower the count, and the final wait
      // would block forever while the exception passes.
      try {
        base::DefaultBackgroundTasks().Go("package manifest fetch", std::move(task));
      } catch (...) {
        {
          std::lock_guard<std::mutex> g(fetches->mu);
          ++fetches->free_slots;
          --fetches->running;
        }
        throw;
      }
    }
  }
  return budget.Done();
}

base::Result<packageRepositoryFetch> fetchAndParsePackageRepository(
    const base::Context& ctx, std::string_view url, const packageRepositorySource& source) {
  if (!isAllowedInteractiveLearningHost(url, source.allowed_hosts)) {
    return base::Error::New(base::Code::kPermissionDenied, "package repository host not allowed");
  }
  ASSIGN_OR_RETURN(std::string body, source.fetcher(ctx, url, kPackageIndexMaxBytes));
  base::Result<packageRepositoryIndex> index = decodePackageRepositoryIndex(body);
  if (!index.ok()) return base::Errorf("parse repository.json: {}", index.error());
  if (index->null) {
    return GuideProxyFailure(
        "invalid-json", 0,
        base::Error::New(base::Code::kInvalidArgument, "repository.json must be an object"));
  }

  constexpr std::string_view kIndexFile = "repository.json";
  packageRepositoryFetch out;
  PackageRecommendationsResponse& r = out.response;
  // A URL ending in /packages/repository.json gives a base ending in /packages/, and a URL with
  // another ending is used whole.
  r.baseUrl =
      std::string(url.ends_with(kIndexFile) ? url.substr(0, url.size() - kIndexFile.size()) : url);
  // Moved into place before the manifests are fetched, because the tasks keep references to the
  // elements of this vector.
  r.packages = std::move(index->packages);
  guideProxyDiagnostic d;
  d.outcome = "ok";
  out.partial = enrichPackagesWithManifests(ctx, r.baseUrl, r.packages, source, d);
  d.budget_exhausted = out.partial;
  // Either cause is enough: one manifest answered with an error degrades a result that finished in
  // time, yet leaves it complete for the cache.
  if (out.partial || !d.manifest_failures.empty()) d.outcome = "degraded";
  r.diagnostics = std::move(d);
  return out;
}

}  // namespace plugin
