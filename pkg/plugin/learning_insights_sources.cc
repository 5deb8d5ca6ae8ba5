/*
 * Builds the guide sources that answer with an error when their catalogue could not be read whole.
 * Each strict source is a closure over shared state: the first call that needs the catalogue reads
 * it and stores either an error or something to resolve from, and later calls answer from that.
 * The custom source goes through drainInsights, the online one through a reader handed to it, and
 * insightsPathGuideSources puts both behind the bundled source for one request.
 */
#include "pkg/plugin/learning_insights_sources.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "pkg/plugin/learning_insights_drain.h"
#include "pkg/plugin/learning_paths_custom.h"
#include "pkg/plugin/learning_paths_custom_drain.h"
#include "pkg/plugin/learning_paths_online_provider.h"

namespace plugin {
namespace {

pathGuideAnswer answerError(const base::Error& err) {
  pathGuideAnswer a;
  a.err = err;
  return a;
}

}  // namespace

pathGuideSource strictCustomPathGuidesOver(std::shared_ptr<customGuideLister> lister,
                                           std::string ns, std::string unavailable_reason,
                                           sdk::log::Logger logger) {
  // Held through a shared_ptr, so that copies of the returned closure share one read, and so that
  // its const call operator can still change it. There is no lock: calls on one source have to
  // come one after another.
  struct state {
    bool read = false;
    base::Error err;
    pathGuideSource resolver;
  };
  auto st = std::make_shared<state>();
  return [st, lister = std::move(lister), ns = std::move(ns),
          unavailable = std::move(unavailable_reason), logger = std::move(logger)](
             const base::Context& ctx, std::string_view target_id, std::string_view track_id,
             std::string_view target_source) -> pathGuideAnswer {
    if (!st->read) {
      // Set before the attempt, so a failed read is remembered as well and not tried again for the
      // next target.
      st->read = true;
      if (lister == nullptr) {
        st->err = base::Error::New(base::Code::kUnavailable,
                                   fmt::format("custom catalogue unavailable: {}", unavailable));
      } else {
        // Fits ListPage to the page function of drainInsights. Capturing by reference is enough,
        // as the drain is over before this block ends.
        const insightsPageFunc<customGuideRepositoryEntry> page =
            [&](const base::Context& c,
                std::string_view token) -> base::Result<insightsPage<customGuideRepositoryEntry>> {
          base::Result<customGuidePage> got = lister->ListPage(c, ns, token);
          // The error is passed on unchanged, because drainInsights examines it to tell
          // unsupported from fetch-failed.
          if (!got.ok()) return got.error();
          return insightsPage<customGuideRepositoryEntry>{std::move(got->entries),
                                                          std::move(got->continue_token)};
        };
        // Runs under the context of whichever call comes first, so a deadline met here decides the
        // answer for all later targets.
        insightsDrain<customGuideRepositoryEntry> drained = drainInsights(ctx, page);
        // Called once after the drain, before its outcome is looked at, so the lister is told
        // about a drain that stopped short too.
        lister->finalizeDrain(ns);
        // The items of an incomplete drain are dropped. Two pages with the token `same`, for
        // example, leave only the error `custom catalogue incomplete: pagination-cycle`.
        if (!drained.complete) {
          st->err =
              base::Error::New(base::Code::kUnavailable,
                               fmt::format("custom catalogue incomplete: {}", drained.reason));
        } else {
          std::vector<customPathEntry> entries = customPathEntries(drained.items);
          // Must come before the next line, which moves entries away.
          std::unordered_set<std::string> published = publishedCustomGuideIDs(entries);
          st->resolver = customPathGuides(std::move(entries), logger, std::move(published));
        }
      }
    }
    // Answers whatever the target is: with part of the catalogue unread, it cannot be said that a
    // path is not defined there.
    if (st->err) return answerError(st->err);
    return st->resolver(ctx, target_id, track_id, target_source);
  };
}

pathGuideSource strictCustomPathGuides(App& app, const sdk::httpadapter::Request& r) {
  // The backend is resolved on the first call only: most requests never reach this source.
  struct lazy {
    // Only a pointer, so the App has to outlive the source; the request is copied and need not.
    App* app;
    sdk::httpadapter::Request r;
    pathGuideSource source;
  };
  auto st = std::make_shared<lazy>(lazy{&app, r, nullptr});
  return [st](const base::Context& ctx, std::string_view target_id, std::string_view track_id,
              std::string_view target_source) -> pathGuideAnswer {
    if (!st->source) {
      customGuideBackend backend = resolveCustomGuideBackend(*st->app, st->r);
      // Without a lister the reason ends up in the error text, so it is handed on along with the
      // namespace.
      st->source =
          strictCustomPathGuidesOver(std::move(backend.lister), std::move(backend.ns),
                                     std::move(backend.reason), st->app->ctxLogger(st->r.ctx));
    }
    return st->source(ctx, target_id, track_id, target_source);
  };
}

pathGuideSource strictOnlinePathGuides(packageRepositoryReader read,
                                       std::shared_ptr<const packageFileFetcher> fetcher,
                                       sdk::log::Logger logger) {
  struct state {
    bool read = false;
    base::Error err;
    onlinePackageRepository repo;
  };
  auto st = std::make_shared<state>();
  return [st, read = std::move(read), fetcher = std::move(fetcher), logger = std::move(logger)](
             const base::Context& ctx, std::string_view target_id, std::string_view track_id,
             std::string_view target_source) -> pathGuideAnswer {
    // Stands before the read and before the stored error: a target of another source neither costs
    // a fetch nor fails because the online catalogue did. The empty answer means not found,
    // without an error.
    if (!target_source.empty() && !onlineAssignmentGuide(target_id).matchesSource(target_source)) {
      return {};
    }
    if (!st->read) {
      st->read = true;
      base::Result<packageRepositoryFetch> got = read(ctx);
      if (!got.ok()) {
        st->err = got.error();
      } else if (got->partial) {
        // Refused although packages did arrive, since a path whose manifest is missing could not
        // be recognised as one.
        st->err = base::Error::New(base::Code::kUnavailable, "online catalogue incomplete");
      } else {
        st->repo = onlinePackageRepositoryOf(got->response.baseUrl, got->response.packages);
      }
    }
    if (st->err) return answerError(st->err);
    // Only the repository is remembered; a manifest it lacks may still be fetched here, under the
    // context of this call. The fetcher must not be null.
    return resolveOnlinePathGuides(ctx, st->repo, *fetcher, logger, target_id, track_id,
                                   target_source);
  };
}

packageRepositoryReader packageRepositoryReaderFor(const Settings& settings) {
  // The address and the source are copied when the reader is made, so it does not depend on the
  // Settings object afterwards.
  return [url = settings.package_repository_url, source = packageRepositorySourceFor(settings)](
             const base::Context& ctx) { return fetchAndParsePackageRepository(ctx, url, source); };
}

std::vector<pathGuideSource> insightsPathGuideSources(App& app,
                                                      const sdk::httpadapter::Request& r) {
  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  std::vector<pathGuideSource> sources;
  sources.push_back(bundledPathGuides(logger));
  sources.push_back(strictCustomPathGuides(app, r));
  const std::shared_ptr<const Settings> settings = app.process.settings;
  sources.push_back(strictOnlinePathGuides(
      settings ? packageRepositoryReaderFor(*settings)
               : packageRepositoryReader(
                     [](const base::Context&) -> base::Result<packageRepositoryFetch> {
                       // Without settings the source stays in the list and fails when it is asked.
                       // Leaving it out would make an online path look undefined instead of not
                       // checkable.
                       return base::Error::New(base::Code::kUnavailable,
                                               "package repository not configured");
                     }),
      packageFileFetcherOver(manifestHTTPClient()), logger));
  return sources;
}

}  // namespace plugin
