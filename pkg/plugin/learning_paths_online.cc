/*
 * Resolves a target to the member guides of an online package. The source reads the repository
 * from its provider, finds the target's package, and takes the manifest held there or fetches and
 * parses it. Milestones, or the guides of one track, become candidates, and each candidate is
 * looked up in the same repository to get its guide ID. Candidates are pointers into the manifest,
 * so the manifest and the repository must both outlive the lookup.
 */
#include "pkg/plugin/learning_paths_online.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "base/json_error.h"
#include "pkg/plugin/package_fetcher.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

class transportPackageFileFetcher final : public packageFileFetcher {
 public:
  explicit transportPackageFileFetcher(std::shared_ptr<const learningFileFetcher> transport)
      : transport_(std::move(transport)) {}
  base::Result<std::string> FetchPackageFile(const base::Context& ctx, std::string_view url,
                                             size_t max_bytes) const override {
    // The limit is put on the context, so it holds for whatever transport is passed in, including
    // one with no time-out of its own.
    ASSIGN_OR_RETURN(base::http::Response resp,
                     transport_->Get(ctx.WithTimeout(kPackageFileTimeout), url, max_bytes));
    // Status comes before size, so an oversized 404 is reported by its status.
    if (resp.status != 200) {
      return base::Error::New(base::Code::kUnavailable,
                              fmt::format("unexpected status {}", resp.status));
    }
    // A cut-off body is an error here, so the manifest parser does not see part of a file.
    if (resp.body_exceeded) {
      return base::Error::New(base::Code::kResourceExhausted,
                              fmt::format("response exceeded {} bytes", max_bytes));
    }
    return std::move(resp.body);
  }

 private:
  std::shared_ptr<const learningFileFetcher> transport_;
};

class httpsManifestTransport final : public learningFileFetcher {
 public:
  httpsManifestTransport()
      : client_(base::http::ClientOptions{.timeout = kPackageFileTimeout,
                                          .redirects = allowListedRedirects()}) {}
  base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view url,
                                         size_t max_bytes) const override {
    base::http::Request req;
    req.url = std::string(url);
    req.max_body_bytes = max_bytes;
    return client_.Do(ctx, req);
  }

 private:
  base::http::Client client_;
};

pathGuideAnswer FoundNothing() { return pathGuideAnswer{.found = true}; }

}  // namespace

std::shared_ptr<const packageFileFetcher> packageFileFetcherOver(
    std::shared_ptr<const learningFileFetcher> transport) {
  return std::make_shared<transportPackageFileFetcher>(std::move(transport));
}

std::shared_ptr<const learningFileFetcher> manifestHTTPClient() {
  // Built once, on first use, and never deleted, so it stays usable by code that runs during
  // process exit.
  static const auto* const kClient =
      new std::shared_ptr<const learningFileFetcher>(std::make_shared<httpsManifestTransport>());
  return *kClient;
}

std::vector<assignmentGuideIdentity> resolveOnlineGuideIdentities(
    const onlinePackageRepository& repo, const std::vector<const base::Json*>& candidates) {
  std::unordered_map<std::string_view, std::string_view> segment_of;
  segment_of.reserve(repo.packages.size());
  // The views point into `repo`, so no strings are copied. When two packages share an ID, the
  // later one wins here, while the target lookup in resolveOnlinePathGuides takes the first.
  for (const onlinePackage& p : repo.packages) segment_of[p.id] = lastPathSegment(p.path);
  std::vector<assignmentGuideIdentity> out;
  out.reserve(candidates.size());
  for (const base::Json* c : candidates) {
    // Returning an empty list discards the members already resolved, so one bad candidate voids
    // the whole path.
    if (c == nullptr || !c->is_string() || c->text().empty()) return {};
    auto it = segment_of.find(c->text());
    if (it == segment_of.end() || it->second.empty()) return {};
    // The guide ID comes from the path, not the package ID: a member "alerting" with path
    // "guides/alerting-intro/" gives "alerting-intro".
    out.push_back(onlineAssignmentGuide(it->second));
  }
  return out;
}

pathGuideAnswer resolveOnlinePathGuides(const base::Context& ctx,
                                        const onlinePackageRepository& repo,
                                        const packageFileFetcher& fetcher,
                                        const sdk::log::Logger& logger, std::string_view target_id,
                                        std::string_view track_id, std::string_view target_source) {
  // Only the source pair of the temporary identity matters, not its ID: "online-cdn" and
  // "interactive-tutorials" pass, "bundled" is answered "not found".
  if (!target_source.empty() && !onlineAssignmentGuide(target_id).matchesSource(target_source)) {
    return {};
  }
  const onlinePackage* pkg = nullptr;
  for (const onlinePackage& p : repo.packages) {
    if (p.id == target_id) {
      pkg = &p;
      break;
    }
  }
  if (pkg == nullptr) return {};

  // Declared at function scope because `manifest` and the candidates may point into it until the
  // end.
  base::Json fetched;
  const base::Json* manifest = pkg->manifest ? &*pkg->manifest : nullptr;
  if (manifest == nullptr) {
    const std::string url = buildPackageFileURL(repo.base_url, pkg->path, "manifest.json");
    // The host is checked before any request is sent. A refused or empty URL gives found with no
    // guides, not an error.
    if (url.empty() || !isAllowedInteractiveLearningHost(url)) return FoundNothing();
    base::Result<std::string> body = fetcher.FetchPackageFile(ctx, url, kOnlineManifestMaxBytes);
    // The package is known, so `found` is true even though the error says that its guides could
    // not be read.
    if (!body.ok()) return pathGuideAnswer{.found = true, .err = body.error()};
    base::Result<base::Json> parsed = base::ParseJson(*body);
    if (!parsed.ok()) {
      return pathGuideAnswer{.found = true,
                             .err = base::Errorf("parse manifest: {}", parsed.error())};
    }
    if (!parsed->is_object()) {
      return pathGuideAnswer{
          .found = true,
          .err = base::Errorf("parse manifest: {}", base::JsonTypeError("not a JSON object"))};
    }
    fetched = std::move(parsed).value();
    manifest = &fetched;
  }

  std::vector<const base::Json*> candidates;
  auto take = [&candidates](const base::Json* list) {
    // A missing or non-array list adds nothing, so the target is found with no guides.
    if (list == nullptr || !list->is_array()) return;
    for (const base::Json& item : list->items()) candidates.push_back(&item);
  };
  if (track_id.empty()) {
    take(manifest->Find("milestones"));
  } else {
    const base::Json* type = manifest->Find("type");
    const base::Json* tracks = manifest->Find("tracks");
    bool taken = false;
    if (type && type->is_string() && type->text() == "path" && tracks && tracks->is_array()) {
      for (const base::Json& t : tracks->items()) {
        if (!t.is_object()) continue;
        const base::Json* id = t.Find("trackId");
        if (id && id->is_string() && id->text() == track_id) {
          take(t.Find("guides"));
          // Kept apart from `candidates`, because a matching track may have no guides and must
          // still not count as missing.
          taken = true;
          break;
        }
      }
    }
    if (!taken) return trackNotFound(logger, target_id, track_id);
  }
  return pathGuideAnswer{.guides = resolveOnlineGuideIdentities(repo, candidates), .found = true};
}

pathGuideSource onlinePathGuides(std::shared_ptr<const packageRepositoryProvider> provider,
                                 sdk::log::Logger logger) {
  return [provider = std::move(provider), logger = std::move(logger)](
             const base::Context& ctx, std::string_view target_id, std::string_view track_id,
             std::string_view target_source) -> pathGuideAnswer {
    // Tested before the repository is read, so a target of another source neither waits for the
    // cache nor returns its error.
    if (!target_source.empty() && !onlineAssignmentGuide(target_id).matchesSource(target_source)) {
      return {};
    }
    if (provider == nullptr) return {};
    base::Result<std::shared_ptr<const onlinePackageRepository>> repo =
        provider->CachedRepository(ctx);
    if (!repo.ok()) return pathGuideAnswer{.err = repo.error()};
    // The provider also serves as the file fetcher. The local `repo` keeps the repository alive
    // until the call returns.
    return resolveOnlinePathGuides(ctx, **repo, *provider, logger, target_id, track_id,
                                   target_source);
  };
}

}  // namespace plugin
