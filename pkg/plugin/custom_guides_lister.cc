/*
 * Fetches custom guides page by page and gathers them into one bounded catalogue.
 * resolveCustomGuideBackend builds a lister for a request when a backend client is available, and
 * drainCustomGuides calls its ListPage with one continue token after another until the pages end,
 * a limit is reached or a page fails. The lister counts decode warnings across the pages of a
 * drain, so finalizeDrain must run after the last page to report the total and start the count
 * afresh.
 */
#include "pkg/plugin/custom_guides_lister.h"

#include <unordered_set>
#include <utility>

#include "pkg/plugin/route_gate.h"
#include "pkg/plugin/settings.h"

namespace plugin {

customGuideHTTPClient::customGuideHTTPClient(std::shared_ptr<appPlatformListClient> client,
                                             sdk::log::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void customGuideHTTPClient::issueWarning(std::string_view ns, std::string_view message,
                                         std::string_view id, const std::string* error) {
  // The count goes on rising after logging stops, because finalizeDrain reports the full total.
  // fetch_add returns the old value, hence the + 1.
  const int64_t issued = warnings_.fetch_add(1) + 1;
  if (issued > kMaxLoggedDecodeWarnings) return;
  if (error != nullptr) {
    logger_.Warn(message, "namespace", ns, "id", id, "error", *error);
  } else {
    logger_.Warn(message, "namespace", ns, "id", id);
  }
}

// An item that yields no entry is left out and the rest of the page is kept, so a page may have
// fewer entries than items, or none, and still carry a token to follow.
customGuidePage customGuideHTTPClient::decodePage(std::string_view ns,
                                                  const appPlatformListPage& page) {
  customGuidePage out;
  out.continue_token = page.continue_token;
  out.entries.reserve(page.items.size());
  // Captures ns by reference, so the sink is valid only during this call.
  const customGuideWarningSink warn = [&](std::string_view message, std::string_view id,
                                          const std::string* error) {
    issueWarning(ns, message, id, error);
  };
  for (const appPlatformListItem& item : page.items) {
    std::optional<customGuideRepositoryEntry> entry = catalogueEntryFromSpec(item.spec, warn);
    if (entry) out.entries.push_back(std::move(*entry));
  }
  return out;
}

base::Result<customGuidePage> customGuideHTTPClient::ListPage(const base::Context& ctx,
                                                              std::string_view ns,
                                                              std::string_view continue_token) {
  appPlatformListPage page;
  size_t page_bytes = 0;
  // The callback leaves its results in page and page_bytes, which are declared outside it so that
  // they are still there for the conversion below.
  RETURN_IF_ERROR(client_->listPageDecoded(
      ctx, AppGroupVersion(), ns, kCustomGuideResource, continue_token, kCustomGuidePageSize,
      kCustomGuidePageBytes, [&](std::string& body) -> base::Error {
        page_bytes = body.size();
        ASSIGN_OR_RETURN(page, DecodeAppPlatformListPage(body));
        return {};
      }));
  customGuidePage out = decodePage(ns, page);
  out.page_bytes = page_bytes;
  return out;
}

void customGuideHTTPClient::finalizeDrain(std::string_view ns) {
  // Reads and resets in one atomic step, so a warning counted at the same moment falls into this
  // total or the next and is not lost.
  const int64_t issued = warnings_.exchange(0);
  if (issued > kMaxLoggedDecodeWarnings) {
    logger_.Warn("custom guide repository: further decode warnings suppressed", "namespace", ns,
                 "warnings", issued, "logged", kMaxLoggedDecodeWarnings);
  }
}

// Without a client the lister stays unset, so callers must test it before draining; ns and reason
// are filled in either way.
customGuideBackend resolveCustomGuideBackend(App& app, const sdk::httpadapter::Request& r) {
  appPlatformBackend backend = resolveAppPlatformBackend(app, r, aggregationToggle());
  customGuideBackend out;
  out.ns = std::move(backend.ns);
  out.reason = std::move(backend.reason);
  if (backend.client != nullptr) {
    out.lister =
        std::make_shared<customGuideHTTPClient>(std::move(backend.client), app.ctxLogger(r.ctx));
  }
  return out;
}

namespace {

// Calls the lister's `finalizeDrain` however the drain ends, a crash included.
class FinalizeOnExit {
 public:
  // Keeps a reference and a view, so the lister and the namespace text must outlive this object.
  FinalizeOnExit(customGuideLister& lister, std::string_view ns) : lister_(lister), ns_(ns) {}
  ~FinalizeOnExit() { lister_.finalizeDrain(ns_); }
  FinalizeOnExit(const FinalizeOnExit&) = delete;
  FinalizeOnExit& operator=(const FinalizeOnExit&) = delete;

 private:
  customGuideLister& lister_;
  std::string_view ns_;
};

constexpr std::string_view kTruncated = "custom guide catalogue LIST truncated at aggregate budget";

}  // namespace

customGuideDrain drainCustomGuides(const base::Context& ctx, std::string_view ns,
                                   customGuideLister& lister, const sdk::log::Logger& logger) {
  // Declared ahead of the loop so that each return below runs it.
  FinalizeOnExit finalize(lister, ns);
  customGuideDrain out;
  std::string continue_token;
  // Every token followed so far: a token that comes back would repeat the same pages forever.
  std::unordered_set<std::string> followed;
  size_t drained_bytes = 0;
  while (true) {
    base::Result<customGuidePage> page = lister.ListPage(ctx, ns, continue_token);
    if (!page.ok()) {
      // A failed page discards the entries of earlier pages, so an error does not come with a
      // partial catalogue. The page count still tells how many succeeded.
      out.entries.clear();
      out.err = page.error();
      return out;
    }
    ++out.pages;
    // Counted after the fetch, so the total can pass the byte budget by the size of the last page.
    drained_bytes += page->page_bytes;
    for (customGuideRepositoryEntry& e : page->entries) out.entries.push_back(std::move(e));

    const bool more = !page->continue_token.empty();
    if (out.entries.size() >= kMaxCustomGuideEntries) {
      const bool cut = out.entries.size() > kMaxCustomGuideEntries;
      out.entries.resize(kMaxCustomGuideEntries);
      // Landing exactly on the entry limit with no token left is a complete listing and logs
      // nothing; a warning needs dropped entries or further pages.
      if (cut || more) {
        logger.Warn(kTruncated, "namespace", ns, "maxTotalEntries", kMaxCustomGuideEntries, "pages",
                    out.pages);
      }
      return out;
    }
    if (!more) return out;
    // Remembering every token, not just the last, also catches longer cycles such as A, B, A. The
    // entries gathered so far are returned without an error.
    if (!followed.insert(page->continue_token).second) {
      logger.Warn(kTruncated, "namespace", ns, "maxTotalEntries", kMaxCustomGuideEntries, "pages",
                  out.pages, "cause", "repeated-continue-token");
      return out;
    }
    // Tested only when another page remains, so a listing whose last page reaches the budget is
    // not reported as truncated.
    if (drained_bytes >= kMaxCustomGuideDrainBytes) {
      logger.Warn(kTruncated, "namespace", ns, "maxTotalEntries", kMaxCustomGuideEntries, "pages",
                  out.pages, "cause", "page-bytes", "maxPageBytes", kMaxCustomGuideDrainBytes);
      return out;
    }
    continue_token = std::move(page->continue_token);
  }
}

}  // namespace plugin
