// The custom-path source: published custom guides of the organisation whose manifest has type
// "path" or "journey", resolved to their member guides. The catalogue is drained at most once
// per evaluator, on the source's first call.
//
//   pathGuideSource custom = lazyCustomPathGuides(drain, logger);  // drain: null when the
//                                                                  // backend is unavailable
//   custom(ctx, "onboarding", "", "app-platform");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/learning_paths.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// The parts of a custom guide catalogue entry that path resolution reads.
struct customPathTrack {
  std::string track_id;  // "trackId"
  std::vector<std::string> guides;
};
struct customPathManifest {
  std::string type;  // "path" and "journey" make the entry a learning path
  std::vector<std::string> milestones;
  std::vector<customPathTrack> tracks;
};
struct customPathEntry {
  std::string id;
  std::string status;  // "published" marks a guide that paths may use
  std::optional<customPathManifest> manifest;
};

// Drains the organisation's custom guide catalogue (all statuses, in listing order).
class customGuideCatalogueDrain {
 public:
  virtual ~customGuideCatalogueDrain() = default;
  virtual base::Result<std::vector<customPathEntry>> Drain(const base::Context& ctx) const = 0;
};

inline constexpr std::chrono::seconds kCustomDrainTimeout{60};

// The IDs of the entries that are "published" and carry a manifest.
std::unordered_set<std::string> publishedCustomGuideIDs(
    const std::vector<customPathEntry>& entries);

// A source over already-drained entries. For a target, the first published entry with that ID
// and a manifest of type "path" or "journey" decides (a target source other than empty or
// "app-platform" passes every entry over): its milestones, or the guides of the named track
// (a journey has no tracks), each of which must be a published guide, or the path yields no
// guides at all.
pathGuideSource customPathGuides(std::vector<customPathEntry> entries, sdk::log::Logger logger,
                                 std::unordered_set<std::string> published);

// Drains the catalogue under `ctx` detached from its cancellation and limited to 60 seconds,
// and returns the source over the entries; none when `drain` is null (the custom guide backend
// is unavailable).
base::Result<std::optional<pathGuideSource>> drainCustomPathGuides(
    const base::Context& ctx, const customGuideCatalogueDrain* drain,
    const sdk::log::Logger& logger);

// The source that drains on its first call, whatever the target source, and keeps the
// resulting source or error for all later calls (the life of one evaluator).
pathGuideSource lazyCustomPathGuides(std::shared_ptr<const customGuideCatalogueDrain> drain,
                                     sdk::log::Logger logger);

}  // namespace plugin
