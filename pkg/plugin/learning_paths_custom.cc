/*
 * Resolves a custom path target to its member guides from a drained list of catalogue entries. The
 * lazy source runs the drain on its first call; the drain step derives the set of published IDs
 * and hands it, with the entries, to the source that does the matching. Later calls reuse that
 * source, or repeat the stored error. The entries and the set stay constant once built, so only
 * the lazy source has state that changes.
 */
#include "pkg/plugin/learning_paths_custom.h"

#include <utility>

namespace plugin {

std::unordered_set<std::string> publishedCustomGuideIDs(
    const std::vector<customPathEntry>& entries) {
  std::unordered_set<std::string> ids;
  for (const customPathEntry& e : entries) {
    // The manifest's type is not checked, so a published guide of any type can be a member; one
    // without a manifest cannot.
    if (e.status == "published" && e.manifest.has_value()) ids.insert(e.id);
  }
  return ids;
}

pathGuideSource customPathGuides(std::vector<customPathEntry> entries, sdk::log::Logger logger,
                                 std::unordered_set<std::string> published) {
  struct State {
    std::vector<customPathEntry> entries;
    sdk::log::Logger logger;
    std::unordered_set<std::string> published;
  };
  auto state = std::make_shared<const State>(
      State{std::move(entries), std::move(logger), std::move(published)});
  return [state](const base::Context&, std::string_view target_id, std::string_view track_id,
                 std::string_view target_source) -> pathGuideAnswer {
    for (const customPathEntry& e : state->entries) {
      // Skipping goes on to the next entry, so with a draft "x" listed before a published "x" of
      // type "path", the second decides.
      if (e.id != target_id || e.status != "published" || !e.manifest.has_value()) continue;
      if (!target_source.empty() && target_source != kAppPlatformGuideSource) continue;
      const customPathManifest& m = *e.manifest;
      if (m.type != "path" && m.type != "journey") continue;
      const std::vector<std::string>* candidates = &m.milestones;
      if (!track_id.empty()) {
        const customPathTrack* track = nullptr;
        // The tracks of a journey are not searched, so a journey asked for with a track ID ends in
        // trackNotFound even if its manifest lists that track.
        if (m.type == "path") {
          for (const customPathTrack& t : m.tracks) {
            if (t.track_id == track_id) {
              track = &t;
              break;
            }
          }
        }
        if (track == nullptr) return trackNotFound(state->logger, target_id, track_id);
        candidates = &track->guides;
      }
      pathGuideAnswer answer{.found = true};
      // The early return builds a fresh answer, which drops the guides gathered so far: for {"a",
      // "b"} with only "a" published, the result is found with no guides, not {"a"}. Repeated
      // members are kept.
      for (const std::string& c : *candidates) {
        // One member that cannot be resolved voids the whole path.
        if (c.empty() || !state->published.contains(c)) return pathGuideAnswer{.found = true};
        answer.guides.push_back(assignmentGuideIdentity{
            .guide_id = c, .guide_source = std::string(kAppPlatformGuideSource)});
      }
      return answer;
    }
    return {};
  };
}

base::Result<std::optional<pathGuideSource>> drainCustomPathGuides(
    const base::Context& ctx, const customGuideCatalogueDrain* drain,
    const sdk::log::Logger& logger) {
  if (drain == nullptr) return std::optional<pathGuideSource>();
  // The lazy source remembers the outcome, so without the detachment a cancelled first call could
  // leave its error behind for later calls. The time-out then bounds the drain.
  const base::Context detached = ctx.WithoutCancel().WithTimeout(kCustomDrainTimeout);
  ASSIGN_OR_RETURN(std::vector<customPathEntry> entries, drain->Drain(detached));
  // This must come before the entries are moved into the source below.
  std::unordered_set<std::string> published = publishedCustomGuideIDs(entries);
  return std::optional<pathGuideSource>(
      customPathGuides(std::move(entries), logger, std::move(published)));
}

pathGuideSource lazyCustomPathGuides(std::shared_ptr<const customGuideCatalogueDrain> drain,
                                     sdk::log::Logger logger) {
  // Called by one task at a time (the evaluator's), so the remembered drain needs no lock.
  struct State {
    std::shared_ptr<const customGuideCatalogueDrain> drain;
    sdk::log::Logger logger;
    bool drained = false;
    std::optional<pathGuideSource> resolver;
    base::Error err;
  };
  auto state = std::make_shared<State>(State{std::move(drain), std::move(logger)});
  return [state](const base::Context& ctx, std::string_view target_id, std::string_view track_id,
                 std::string_view target_source) -> pathGuideAnswer {
    if (!state->drained) {
      // Set before the drain runs, so that a failed drain is not tried again.
      state->drained = true;
      base::Result<std::optional<pathGuideSource>> r =
          drainCustomPathGuides(ctx, state->drain.get(), state->logger);
      if (r.ok()) {
        state->resolver = std::move(r).value();
      } else {
        state->err = r.error();
      }
      state->drain.reset();  // not needed again
    }
    // An error leaves `found` false. A null drain leaves neither error nor resolver, and the
    // answer is then a plain "not found".
    if (state->err) return pathGuideAnswer{.err = state->err};
    if (!state->resolver.has_value()) return {};
    return (*state->resolver)(ctx, target_id, track_id, target_source);
  };
}

}  // namespace plugin
