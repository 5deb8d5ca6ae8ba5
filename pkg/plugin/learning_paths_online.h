// The online-path source: packages of the online package repository whose manifest lists
// milestones. A member's guide ID is the last path segment of the member package's path, and
// completions count under "online-cdn" or "interactive-tutorials".
//
//   pathGuideSource online = onlinePathGuides(provider, logger);
//   online(ctx, "observability-journey", "", "");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_tree.h"
#include "base/result.h"
#include "pkg/plugin/learning_paths.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// The parts of one repository package that path resolution reads.
struct onlinePackage {
  std::string id;                      // the member name in the repository index
  std::string path;                    // directory of the package, relative to the base URL
  std::optional<base::Json> manifest;  // when already fetched
};
struct onlinePackageRepository {
  std::string base_url;
  std::vector<onlinePackage> packages;
};

// Fetches one package file: the body of a 200 answer, at most `max_bytes` of it.
class packageFileFetcher {
 public:
  virtual ~packageFileFetcher() = default;
  virtual base::Result<std::string> FetchPackageFile(const base::Context& ctx, std::string_view url,
                                                     size_t max_bytes) const = 0;
};

// The cached package repository and its file fetcher.
class packageRepositoryProvider : public packageFileFetcher {
 public:
  virtual base::Result<std::shared_ptr<const onlinePackageRepository>> CachedRepository(
      const base::Context& ctx) const = 0;
};

inline constexpr size_t kOnlineManifestMaxBytes = 262'144;
inline constexpr std::chrono::seconds kPackageFileTimeout{5};

// A fetcher over `transport` with a 5-second limit per file: "unexpected status %d" for any
// answer but 200, "response exceeded %d bytes" past the bound.
std::shared_ptr<const packageFileFetcher> packageFileFetcherOver(
    std::shared_ptr<const learningFileFetcher> transport);
// The process-wide transport for manifests: 5-second time-out, redirects followed only to
// allowed learning hosts.
std::shared_ptr<const learningFileFetcher> manifestHTTPClient();

// The identities of `candidates` (each must be a non-empty string naming a package whose path
// has a non-empty last segment, which is the guide ID); empty when any candidate fails.
std::vector<assignmentGuideIdentity> resolveOnlineGuideIdentities(
    const onlinePackageRepository& repo, const std::vector<const base::Json*>& candidates);

// Resolves a target against an already-read repository, fetching the package's manifest with
// `fetcher` when the repository holds none.
pathGuideAnswer resolveOnlinePathGuides(const base::Context& ctx,
                                        const onlinePackageRepository& repo,
                                        const packageFileFetcher& fetcher,
                                        const sdk::log::Logger& logger, std::string_view target_id,
                                        std::string_view track_id, std::string_view target_source);

// The source over `provider`'s cached repository; none (null): the source never finds.
pathGuideSource onlinePathGuides(std::shared_ptr<const packageRepositoryProvider> provider,
                                 sdk::log::Logger logger);

}  // namespace plugin
