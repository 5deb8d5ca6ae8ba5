// The strict guide sources of the learning-insights evaluator. Unlike the sources of the
// assignment routes, an unavailable or incomplete catalogue is an error here: a path that might
// be defined there is then reported as not checkable instead of resolved from partial data.
// Each source reads its catalogue at most once, on its first call, and keeps what it got for
// the life of the evaluator (one request).
//
//   std::vector<pathGuideSource> sources = insightsPathGuideSources(app, r);
//   obligationEvaluator ev(r.ctx, logger, std::move(sources));
#pragma once

#include <memory>
#include <vector>

#include "pkg/plugin/app.h"
#include "pkg/plugin/custom_guides_lister.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/learning_paths_online.h"
#include "pkg/plugin/package_repository.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// The custom source over the backend of `r` (resolved on the first call): "custom catalogue
// unavailable: <reason>" without one, "custom catalogue incomplete: <drain reason>" when the
// drain stopped short, else the published paths of the whole catalogue.
pathGuideSource strictCustomPathGuides(App& app, const sdk::httpadapter::Request& r);
// The same over a backend already resolved (tests hand in their own lister).
pathGuideSource strictCustomPathGuidesOver(std::shared_ptr<customGuideLister> lister,
                                           std::string ns, std::string unavailable_reason,
                                           sdk::log::Logger logger);

// How the strict online source reads the repository: fetched on its own, not from the cache.
using packageRepositoryReader =
    std::function<base::Result<packageRepositoryFetch>(const base::Context& ctx)>;

// The online source: targets whose source is neither empty nor an online one pass; else, on
// the first call, the repository is read; its error, or "online catalogue incomplete" when the
// manifest enrichment ran out of budget, answers every later call; else the repository
// resolves the target, fetching missing manifests with `fetcher`.
pathGuideSource strictOnlinePathGuides(packageRepositoryReader read,
                                       std::shared_ptr<const packageFileFetcher> fetcher,
                                       sdk::log::Logger logger);
// The reader over the deployment's package repository (its default address and hosts).
packageRepositoryReader packageRepositoryReaderFor(const Settings& settings);

// The built-in, strict custom and strict online sources of `r`, in that order.
std::vector<pathGuideSource> insightsPathGuideSources(App& app, const sdk::httpadapter::Request& r);

}  // namespace plugin
