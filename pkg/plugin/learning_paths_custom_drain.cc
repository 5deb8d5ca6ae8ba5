/*
 * Connects the custom guide backend of a call to path resolution. The factory resolves the backend
 * and wraps it, with the call's logger, in a drain object; each Drain lists the catalogue and
 * copies the few fields that resolution reads into plain entries. No result is kept here, so a
 * caller that wants one drain must remember it.
 */
#include "pkg/plugin/learning_paths_custom_drain.h"

#include <string>
#include <utility>

#include "pkg/plugin/custom_guides_lister.h"

namespace plugin {
namespace {

class backendCatalogueDrain final : public customGuideCatalogueDrain {
 public:
  backendCatalogueDrain(customGuideBackend backend, sdk::log::Logger logger)
      : backend_(std::move(backend)), logger_(std::move(logger)) {}

  base::Result<std::vector<customPathEntry>> Drain(const base::Context& ctx) const override {
    customGuideDrain drained = drainCustomGuides(ctx, backend_.ns, *backend_.lister, logger_);
    // Entries that came with an error are dropped, so a partial listing is not taken for the whole
    // catalogue.
    if (drained.err) return drained.err;
    return customPathEntries(drained.entries);
  }

 private:
  const customGuideBackend backend_;
  const sdk::log::Logger logger_;
};

}  // namespace

std::vector<customPathEntry> customPathEntries(
    const std::vector<customGuideRepositoryEntry>& entries) {
  std::vector<customPathEntry> out;
  out.reserve(entries.size());
  for (const customGuideRepositoryEntry& e : entries) {
    customPathEntry& p = out.emplace_back();
    p.id = e.id;
    p.status = e.status;
    // The entry stays in the list with an empty optional, which publishedCustomGuideIDs and
    // customPathGuides both test.
    if (!e.manifest) continue;
    customPathManifest& m = p.manifest.emplace();
    m.type = e.manifest->type;
    m.milestones = e.manifest->milestones;
    m.tracks.reserve(e.manifest->tracks.size());
    for (const customGuideTrack& t : e.manifest->tracks) {
      m.tracks.push_back(customPathTrack{t.track_id, t.guides});
    }
  }
  return out;
}

std::shared_ptr<const customGuideCatalogueDrain> newCustomGuideCatalogueDrain(
    App& app, const sdk::httpadapter::Request& r) {
  customGuideBackend backend = resolveCustomGuideBackend(app, r);
  if (!backend) return nullptr;
  return std::make_shared<backendCatalogueDrain>(std::move(backend), app.ctxLogger(r.ctx));
}

}  // namespace plugin
