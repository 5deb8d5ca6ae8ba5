// The package repository read from the package service: the index fetched and decoded, and
// every targeted package enriched with its manifest, fetched in parallel (at most 16 at once,
// each on a thread of its own) within a budget of 3 seconds. Usable on its own, outside the
// process-wide cache of package_recommendations.h.
//
//   packageRepositorySource source = packageRepositorySourceFor(settings);
//   base::Result<packageRepositoryFetch> r =
//       fetchAndParsePackageRepository(ctx, settings.package_repository_url, source);
//   if (r.ok() && r->partial) { ... the budget ran out before every manifest was fetched ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/package_fetcher.h"
#include "pkg/plugin/package_model.h"
#include "pkg/plugin/settings.h"

namespace plugin {

inline constexpr size_t kPackageIndexMaxBytes = 5'242'880;   // 5 MiB
inline constexpr size_t kPackageManifestMaxBytes = 262'144;  // 256 KiB
inline constexpr std::chrono::seconds kManifestBudget{3};
inline constexpr int kManifestSlots = 16;

// The answer of "/package-recommendations"; members are written in this order.
struct PackageRecommendationsResponse {
  std::optional<guideProxyDiagnostic> diagnostics;  // "diagnostics"
  std::string baseUrl;                              // "baseUrl"
  std::vector<PackageEntry> packages;               // "packages", [] when empty
};
void EncodeJSON(base::JsonWriter& w, const PackageRecommendationsResponse& r);
// `"packages":[...]` alone, as EncodeJSON writes it.
void EncodePackageList(base::JsonWriter& w, const std::vector<PackageEntry>& packages);

// Where the files of the package service come from.
struct packageRepositorySource {
  std::vector<std::string> allowed_hosts;
  packageRepositoryFetcher fetcher;
};
// The allowed hosts of `settings` and `defaultPackageRepositoryFetcher` with its trust file.
packageRepositorySource packageRepositorySourceFor(const Settings& settings);

struct packageRepositoryFetch {
  PackageRecommendationsResponse response;
  bool partial = false;  // the manifest budget ran out
};

// Fetches the index at `url` (at most 5 MiB) and enriches its packages. The base URL of the
// packages is `url` without a trailing "repository.json". Failures: a host that is not allowed
// ("package repository host not allowed"), the fetcher's own (unchanged), a malformed index
// ("parse repository.json: <why>", classified "invalid-json"), and the JSON null
// ("repository.json must be an object", reason "invalid-json"). Manifest failures only
// degrade the answer: outcome "degraded", with "manifestFailures" and "budgetExhausted".
base::Result<packageRepositoryFetch> fetchAndParsePackageRepository(
    const base::Context& ctx, std::string_view url, const packageRepositorySource& source);

// Fetches the manifest of every package with "targeting", in list order, and sets it on the
// package. A URL that cannot be built counts "invalid-url" and one on a host that is not
// allowed "blocked-url", before a slot is taken; a failed fetch counts its classified reason
// and a body that is not a JSON object (null and arrays included) "invalid-json". Fetches run
// on threads of their own, at most `kManifestSlots` at once, under `ctx` limited to
// `kManifestBudget`; once the budget has run out no fetch starts (also when a slot was just
// freed), and the packages not started get neither a manifest nor a failure count. Returns
// once every started fetch has ended, with whether the budget ran out. `diagnostic` gets the
// failure counts.
bool enrichPackagesWithManifests(const base::Context& ctx, std::string_view base,
                                 std::vector<PackageEntry>& packages,
                                 const packageRepositorySource& source,
                                 guideProxyDiagnostic& diagnostic);

}  // namespace plugin
