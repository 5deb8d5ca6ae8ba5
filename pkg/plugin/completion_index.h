// The completion index: every completion record of a namespace, read once in pages up to a
// record budget and collated per user and guide (the count and latest completion of each guide,
// and the user's in-progress attempts), kept for a short time in a cache that every app
// instance of the process shares. Reads of a namespace share one build; a write marks the
// namespace's index stale so that the next read rebuilds it.
//
//   completionHTTPClient lister(client);
//   completionIndexResult r = getCompletionIndex(ctx, ns, lister, /*force=*/false, logger);
//   if (r.index) {
//     const auto* mine = r.index->CompletionsOf(user_id);   // null: no completion
//     if (!r.err.ok()) { ... a stale index served after a failed refresh ... }
//   }
//   invalidateCompletionIndex(ns);                           // after a successful write
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_time.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// One user's completions of one guide (guideSource, guideId), written in member order.
struct collatedCompletion {
  std::string guide_source;               // "guideSource"
  std::string guide_id;                   // "guideId"
  std::string guide_title;                // "guideTitle", of the latest done record
  std::string guide_category;             // "guideCategory", of the latest done record
  std::string path_id;                    // "pathId", of the latest done record
  int64_t count = 0;                      // "count": done records of the guide
  std::string latest_completed_at;        // "latestCompletedAt", verbatim
  std::string latest_source;              // "latestSource"
  int64_t max_completion_percent = 0;     // "maxCompletionPercent", at least 0
  int64_t latest_duration_seconds = 0;    // "latestDurationSeconds", left out when 0
  std::string last_recorded_at;           // "lastRecordedAt", left out when empty
  std::string latest_attempt_started_at;  // "latestAttemptStartedAt", left out when empty

  friend bool operator==(const collatedCompletion&, const collatedCompletion&) = default;
};
void EncodeJSON(base::JsonWriter& w, const collatedCompletion& c);

// The latest partial attempt of a user and guide, copied from that record's read view.
struct inProgressCompletion {
  std::string guide_source;        // "guideSource"
  std::string guide_id;            // "guideId"
  std::string guide_title;         // "guideTitle"
  std::string guide_category;      // "guideCategory"
  std::string path_id;             // "pathId"
  int64_t completion_percent = 0;  // "completionPercent"
  std::string last_updated_at;     // "lastUpdatedAt"
  std::string attempt_started_at;  // "attemptStartedAt", left out when empty

  friend bool operator==(const inProgressCompletion&, const inProgressCompletion&) = default;
};
void EncodeJSON(base::JsonWriter& w, const inProgressCompletion& c);

// Hashes texts by their bytes, so that maps keyed by std::string are searched with a
// std::string_view without building a key. Deliberately not noexcept: the standard library
// then keeps each key's hash in its node, so a lookup compares hashes before texts, and joining
// maps (the index is finished in parts) or growing one never reads a key again.
struct completionTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using completionTextMap = std::unordered_map<std::string, V, completionTextHash, std::equal_to<>>;

using completionsByUser = completionTextMap<std::vector<collatedCompletion>>;
using inProgressByUser = completionTextMap<std::vector<inProgressCompletion>>;

// A built index. Never changed once built, so it is shared between readers without copying.
struct completionIndex {
  completionsByUser by_user;             // users with at least one done record
  inProgressByUser in_progress_by_user;  // users with at least one in-progress entry
  base::SystemTime as_of;                // wall clock at the end of the build ("asOf")
  base::SteadyTime built_at;             // monotonic clock then: freshness and ages

  // The user's sorted lists, or null when the user has none.
  const std::vector<collatedCompletion>* CompletionsOf(std::string_view user_id) const;
  const std::vector<inProgressCompletion>* InProgressOf(std::string_view user_id) const;
};
using completionIndexPtr = std::shared_ptr<const completionIndex>;

// The latest of a series of timestamps offered one by one. The first non-empty text is always
// taken, parseable or not; a later one replaces it only if it parses and either the held one
// does not or the new instant is strictly later. `raw` views the offered text, which must
// outlive the stamp.
struct latestStamp {
  std::string_view raw;
  completionInstant instant;
  bool parsed = false;
  bool has_value = false;

  // Offers `value`; true when it was taken. An empty text is ignored.
  bool offer(std::string_view value);
};

// Orderings of the two lists: the later "latestCompletedAt" / "lastUpdatedAt" instant first, a
// parseable time before an unparseable one; then, for completions, the bytewise larger text
// first, and for in-progress entries "guideSource" and then "guideId" ascending.
bool completionEntryLess(const collatedCompletion& a, const collatedCompletion& b);
bool inProgressLess(const inProgressCompletion& a, const inProgressCompletion& b);

struct collatedCompletions {
  completionsByUser by_user;
  inProgressByUser in_progress_by_user;
};
// Groups the records by user and guide (records without a user are skipped) and collates each
// group: one completion entry for a guide with done records, and an in-progress entry for its
// latest partial attempt when the guide has no done record or the attempt is later than the
// last completion. Both lists of a user are sorted; empty lists are not stored.
collatedCompletions collateCompletions(const std::vector<completionRecordSpec>& records);

struct completionDrain {
  std::vector<completionRecordSpec> records;
  int pages = 0;
  base::Error err;  // on failure `records` is empty: what was read is dropped
};
// A listing that handed back a continue token already sent; a failure that may pass.
const base::Error& ErrRepeatedCompletionContinueToken();

// Lists every record of the namespace, page after page, until a page without a continue token
// or one whose token was already sent (`ErrRepeatedCompletionContinueToken`). With a budget above 0
// the drain stops, with a warning and no error, after the first whole page that brings the records
// to the budget while more pages remain; so it may pass the budget by less than one page. A budget
// of 0 or less means none. Pages are read in place, and the pages after the one at hand are
// read ahead; with `keep` set, only the records it chooses are copied out, the others never.
completionDrain drainCompletionRecords(
    const base::Context& ctx, std::string_view ns, completionRecordLister& lister,
    int64_t max_total_records, const sdk::log::Logger& logger,
    const std::function<bool(const completionRecordRef&)>& keep = {});

struct completionIndexBuild {
  completionIndexPtr index;  // null on failure
  int pages = 0;
  base::Error err;
};
// Drains the namespace with the record budget of an index and collates what was read.
completionIndexBuild buildCompletionIndex(const base::Context& ctx, std::string_view ns,
                                          completionRecordLister& lister,
                                          const sdk::log::Logger& logger,
                                          const base::Clock& clock = base::Clock::Real());

// Counters of one namespace; they only grow.
struct completionCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t staleServes = 0;
  int64_t refreshes = 0;
  int64_t refreshFailures = 0;

  friend bool operator==(const completionCacheStats&, const completionCacheStats&) = default;
};

// What a read of the index gives:
//   index, no error: fresh, or served from the cache without a known problem;
//   index and error: the refresh failed and the last known index is served as a fallback;
//   error only: no data;
//   the caller's own context error: the caller stopped waiting for a shared build.
struct completionIndexResult {
  completionIndexPtr index;
  base::Error err;
};

// The cache of completion indexes by namespace. Safe for concurrent use. One lock guards all
// its maps and is held only for map work, never while building or waiting.
class completionIndexCache {
 public:
  static constexpr std::chrono::minutes kFreshFor{5};
  static constexpr std::chrono::seconds kForcedGap{30};
  static constexpr std::chrono::seconds kFailureMemory{30};
  static constexpr std::chrono::seconds kBuildTimeLimit{60};
  static constexpr int64_t kRecordBudget = 50'000;
  // Builds of one namespace that may run at once: the current one and one that an invalidation
  // overtook. A read that needs a third waits until one of them ends.
  static constexpr int kMaxBuildsPerNamespace = 2;

  // The clock's wall reading gives "asOf"; its steady reading gives every age.
  explicit completionIndexCache(const base::Clock& clock = base::Clock::Real());
  completionIndexCache(const completionIndexCache&) = delete;
  completionIndexCache& operator=(const completionIndexCache&) = delete;

  // The namespace's index: from the cache when fresh; else from a build that this call runs
  // (detached from its cancellation, at most 60 s) or shares with the calls of the same
  // generation. `force` rebuilds even a fresh index, at most once every 30 s per namespace.
  // For 30 s after a failure that concerns the whole namespace, reads that are not forced get
  // the cached index (or that failure) without contacting the host.
  completionIndexResult Get(const base::Context& ctx, std::string_view ns,
                            completionRecordLister& lister, bool force,
                            const sdk::log::Logger& logger);

  // Marks the namespace's index stale (it stays available as a fallback), forgets its
  // remembered failure, and keeps the result of any build under way out of the cache.
  void Invalidate(std::string_view ns);

  completionCacheStats Stats(std::string_view ns) const;
  // Builds of the namespace running now.
  int BuildsRunning(std::string_view ns) const;
  // Callers waiting for the namespace's current build.
  int Waiting(std::string_view ns) const;
  // The index's age in whole milliseconds by the monotonic clock, never negative.
  int64_t AgeMs(const completionIndex& index) const;

 private:
  struct completionCacheEntry {
    completionIndexPtr index;
    bool stale = false;
  };
  // One shared build. `index` and `err` are written before `done` is set and read only after
  // it is seen set; `done` is guarded by `mu`.
  struct completionRefreshFlight {
    uint64_t generation = 0;
    completionIndexPtr index;
    base::Error err;
    std::mutex mu;
    std::condition_variable cv;  // waits on mu
    bool done = false;           // guarded by mu
    int waiters = 0;             // guarded by mu
  };
  struct completionFailure {
    base::SteadyTime at;
    base::Error err;
  };

  completionIndexResult Wait(const base::Context& ctx,
                             const std::shared_ptr<completionRefreshFlight>& flight);
  completionIndexResult Build(const base::Context& ctx, std::string_view ns,
                              completionRecordLister& lister, const sdk::log::Logger& logger,
                              const std::shared_ptr<completionRefreshFlight>& flight,
                              const std::optional<completionCacheEntry>& seen);
  // Publishes the flight's result to its waiters and frees its build slot.
  void Finish(const std::shared_ptr<completionRefreshFlight>& flight);
  uint64_t GenerationLocked(std::string_view ns) const;
  completionCacheStats& StatsLocked(std::string_view ns);

  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable slot_freed_;               // waits on mu_; a build ended
  completionTextMap<completionCacheEntry> entries_;  // guarded by mu_
  completionTextMap<std::shared_ptr<completionRefreshFlight>> flights_;  // guarded by mu_
  completionTextMap<base::SteadyTime> last_forced_;                      // guarded by mu_
  completionTextMap<completionFailure> failures_;                        // guarded by mu_
  completionTextMap<completionCacheStats> stats_;                        // guarded by mu_
  completionTextMap<uint64_t> generations_;                              // guarded by mu_
  completionTextMap<int> builds_;  // guarded by mu_; builds running, never above the limit
};

// The cache that every app instance of the process shares.
completionIndexCache& processCompletionIndexCache();

// `processCompletionIndexCache().Get(...)`.
completionIndexResult getCompletionIndex(const base::Context& ctx, std::string_view ns,
                                         completionRecordLister& lister, bool force,
                                         const sdk::log::Logger& logger);
// `processCompletionIndexCache().Invalidate(ns)`: the write routes call it after a write.
void invalidateCompletionIndex(std::string_view ns);

}  // namespace plugin
