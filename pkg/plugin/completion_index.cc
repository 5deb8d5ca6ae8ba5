#include "pkg/plugin/completion_index.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {

namespace {

using OptInstant = std::optional<completionInstant>;

// The later instant first; a parseable time before an unparseable one. Negative when `a` comes
// first, positive when `b` does, 0 when the times do not decide (equal, or neither parses).
int CompareTimes(const OptInstant& a, const OptInstant& b) {
  if (a && b) return *a == *b ? 0 : (*a > *b ? -1 : 1);
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  return 0;
}

bool CompletionKeyLess(const OptInstant& ta, const collatedCompletion& a, const OptInstant& tb,
                       const collatedCompletion& b) {
  if (int c = CompareTimes(ta, tb); c != 0) return c < 0;
  return a.latest_completed_at > b.latest_completed_at;  // bytewise: unsigned char order
}

bool InProgressKeyLess(const OptInstant& ta, const inProgressCompletion& a, const OptInstant& tb,
                       const inProgressCompletion& b) {
  if (int c = CompareTimes(ta, tb); c != 0) return c < 0;
  return std::tie(a.guide_source, a.guide_id) < std::tie(b.guide_source, b.guide_id);
}

// The first-taken, later-if-parsed choice shared by `latestStamp` and the partial record.
struct latestChoice {
  completionInstant instant;
  bool parsed = false;
  bool has_value = false;

  bool offer(const OptInstant& t) {
    if (has_value && !(t && (!parsed || *t > instant))) return false;
    has_value = true;
    parsed = t.has_value();
    if (t) instant = *t;
    return true;
  }
};

// `latestStamp::offer` with the text already parsed into `t`.
bool OfferParsed(latestStamp& stamp, std::string_view value, const OptInstant& t) {
  if (value.empty()) return false;
  latestChoice choice{stamp.instant, stamp.parsed, stamp.has_value};
  if (!choice.offer(t)) return false;
  stamp.raw = value;
  stamp.instant = choice.instant;
  stamp.parsed = choice.parsed;
  stamp.has_value = true;
  return true;
}

// One user's records of one guide.
struct completionGroupKey {
  std::string_view user;
  std::string_view source;
  std::string_view id;
  friend bool operator==(const completionGroupKey&, const completionGroupKey&) = default;
};
struct completionGroupHash {
  size_t operator()(const completionGroupKey& k) const noexcept {
    std::hash<std::string_view> h;
    size_t seed = h(k.user);
    seed ^= h(k.source) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// What a group keeps while its records are read; records are referred to, copied only once the
// choices are final.
struct completionAccumulator {
  int64_t count = 0;
  int64_t max_completion_percent = 0;
  latestStamp done;  // over "completedAt" of the done records
  const completionRecordSpec* latest_done = nullptr;
  OptInstant done_time;  // the latest parseable "completedAt"
  latestChoice partial;
  const completionRecordSpec* partial_record = nullptr;
  latestStamp recorded;
  latestStamp attempt_started;
};

template <class T>
struct keyed {
  OptInstant time;
  T entry;
};

// Sorts each user's entries (stably, by `less` over instant and entry) into `out`, keyed by user.
template <class T, class Less, class OutMap>
void SortedPerUser(completionTextMap<std::vector<keyed<T>>>& by_user, Less less, OutMap* out) {
  out->reserve(by_user.size());
  while (!by_user.empty()) {
    // The user's key moves over with its node: no copy of it, and the input shrinks as it goes.
    auto node = by_user.extract(by_user.begin());
    std::vector<keyed<T>>& list = node.mapped();
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      return less(a.time, a.entry, b.time, b.entry);
    });
    std::vector<T> dst;
    dst.reserve(list.size());
    for (auto& k : list) dst.push_back(std::move(k.entry));
    out->emplace(std::move(node.key()), std::move(dst));
  }
}

}  // namespace

void EncodeJSON(base::JsonWriter& w, const collatedCompletion& c) {
  w.BeginObject();
  w.StringMember("guideSource", c.guide_source);
  w.StringMember("guideId", c.guide_id);
  w.StringMember("guideTitle", c.guide_title);
  w.StringMember("guideCategory", c.guide_category);
  w.StringMember("pathId", c.path_id);
  w.IntMember("count", c.count);
  w.StringMember("latestCompletedAt", c.latest_completed_at);
  w.StringMember("latestSource", c.latest_source);
  w.IntMember("maxCompletionPercent", c.max_completion_percent);
  w.IntMemberOmitZero("latestDurationSeconds", c.latest_duration_seconds);
  w.StringMemberOmitEmpty("lastRecordedAt", c.last_recorded_at);
  w.StringMemberOmitEmpty("latestAttemptStartedAt", c.latest_attempt_started_at);
  w.EndObject();
}

void EncodeJSON(base::JsonWriter& w, const inProgressCompletion& c) {
  w.BeginObject();
  w.StringMember("guideSource", c.guide_source);
  w.StringMember("guideId", c.guide_id);
  w.StringMember("guideTitle", c.guide_title);
  w.StringMember("guideCategory", c.guide_category);
  w.StringMember("pathId", c.path_id);
  w.IntMember("completionPercent", c.completion_percent);
  w.StringMember("lastUpdatedAt", c.last_updated_at);
  w.StringMemberOmitEmpty("attemptStartedAt", c.attempt_started_at);
  w.EndObject();
}

const std::vector<collatedCompletion>* completionIndex::CompletionsOf(
    std::string_view user_id) const {
  auto it = by_user.find(user_id);
  return it == by_user.end() ? nullptr : &it->second;
}

const std::vector<inProgressCompletion>* completionIndex::InProgressOf(
    std::string_view user_id) const {
  auto it = in_progress_by_user.find(user_id);
  return it == in_progress_by_user.end() ? nullptr : &it->second;
}

bool latestStamp::offer(std::string_view value) {
  if (value.empty()) return false;
  return OfferParsed(*this, value, parseCompletionTime(value));
}

bool completionEntryLess(const collatedCompletion& a, const collatedCompletion& b) {
  return CompletionKeyLess(parseCompletionTime(a.latest_completed_at), a,
                           parseCompletionTime(b.latest_completed_at), b);
}

bool inProgressLess(const inProgressCompletion& a, const inProgressCompletion& b) {
  return InProgressKeyLess(parseCompletionTime(a.last_updated_at), a,
                           parseCompletionTime(b.last_updated_at), b);
}

collatedCompletions collateCompletions(const std::vector<completionRecordSpec>& records) {
  std::unordered_map<completionGroupKey, completionAccumulator, completionGroupHash> groups;
  groups.reserve(records.size());
  for (const completionRecordSpec& r : records) {
    if (r.user_id.empty()) continue;
    completionAccumulator& g = groups[completionGroupKey{r.user_id, r.guide_source, r.guide_id}];
    // Each of the record's times is parsed once, for every choice that reads it.
    const OptInstant updated = parseCompletionTime(r.last_updated_at);
    const OptInstant started = parseCompletionTime(r.attempt_started_at);
    OfferParsed(g.recorded, r.last_updated_at, updated);
    OfferParsed(g.attempt_started, r.attempt_started_at, started);
    if (!r.completed_at.empty()) {
      const OptInstant t = parseCompletionTime(r.completed_at);
      if (t && (!g.done_time || *t > *g.done_time)) g.done_time = t;
      const bool chosen = OfferParsed(g.done, r.completed_at, t);
      ++g.count;
      g.max_completion_percent = std::max(g.max_completion_percent, r.completion_percent);
      if (chosen) g.latest_done = &r;
    } else {
      if (g.partial.offer(started ? started : updated)) g.partial_record = &r;
    }
  }

  completionTextMap<std::vector<keyed<collatedCompletion>>> done_by_user;
  completionTextMap<std::vector<keyed<inProgressCompletion>>> partial_by_user;
  done_by_user.reserve(groups.size());
  partial_by_user.reserve(groups.size());
  for (const auto& [key, g] : groups) {
    if (g.count > 0) {
      const completionRecordSpec& d = *g.latest_done;
      collatedCompletion c;
      c.guide_source = std::string(key.source);
      c.guide_id = std::string(key.id);
      c.guide_title = d.guide_title;
      c.guide_category = d.guide_category;
      c.path_id = d.path_id;
      c.count = g.count;
      c.latest_completed_at = d.completed_at;
      c.latest_source = d.source;
      c.max_completion_percent = g.max_completion_percent;
      c.latest_duration_seconds = d.duration_seconds;
      c.last_recorded_at = std::string(g.recorded.raw);
      c.latest_attempt_started_at = std::string(g.attempt_started.raw);
      OptInstant t = g.done.parsed ? OptInstant(g.done.instant) : std::nullopt;
      auto it = done_by_user.find(key.user);
      if (it == done_by_user.end()) it = done_by_user.emplace(std::string(key.user), 0).first;
      it->second.push_back({t, std::move(c)});
    }
    const bool later_attempt = g.partial.parsed && g.done_time && g.partial.instant > *g.done_time;
    if (g.partial_record != nullptr && (g.count == 0 || later_attempt)) {
      const completionRecordSpec& p = *g.partial_record;
      inProgressCompletion e{p.guide_source,    p.guide_id,          p.guide_title,
                             p.guide_category,  p.path_id,           p.completion_percent,
                             p.last_updated_at, p.attempt_started_at};
      auto it = partial_by_user.find(key.user);
      if (it == partial_by_user.end()) it = partial_by_user.emplace(std::string(key.user), 0).first;
      it->second.push_back({parseCompletionTime(p.last_updated_at), std::move(e)});
    }
  }

  collatedCompletions out;
  SortedPerUser(done_by_user, CompletionKeyLess, &out.by_user);
  SortedPerUser(partial_by_user, InProgressKeyLess, &out.in_progress_by_user);
  return out;
}

const base::Error& ErrRepeatedCompletionContinueToken() {
  static const base::Error* const kErr = new base::Error(base::Error::Sentinel(
      "completion records: the listing repeated a continue token", base::Code::kUnavailable));
  return *kErr;
}

completionDrain drainCompletionRecords(const base::Context& ctx, std::string_view ns,
                                       completionRecordLister& lister, int64_t max_total_records,
                                       const sdk::log::Logger& logger) {
  completionDrain out;
  std::string continue_token;
  // Every token sent: a listing that hands one back again would never end.
  std::unordered_set<std::string> sent;
  while (true) {
    base::Result<completionRecordPage> page = lister.ListPage(ctx, ns, continue_token);
    if (!page.ok()) {
      out.records = {};  // what was read is dropped, and its memory freed now
      out.err = page.error();
      return out;
    }
    ++out.pages;
    if (out.records.empty()) {
      out.records = std::move(page->records);
    } else {
      out.records.insert(out.records.end(), std::make_move_iterator(page->records.begin()),
                         std::make_move_iterator(page->records.end()));
    }
    if (page->continue_token.empty()) return out;
    if (max_total_records > 0 && static_cast<int64_t>(out.records.size()) >= max_total_records) {
      logger.Warn("completion records LIST truncated at aggregate budget", "namespace", ns,
                  "maxTotalRecords", max_total_records, "pages", out.pages);
      return out;
    }
    sent.insert(continue_token);
    if (sent.contains(page->continue_token)) {
      out.records = {};
      out.err = ErrRepeatedCompletionContinueToken();
      return out;
    }
    continue_token = std::move(page->continue_token);
  }
}

completionIndexBuild buildCompletionIndex(const base::Context& ctx, std::string_view ns,
                                          completionRecordLister& lister,
                                          const sdk::log::Logger& logger,
                                          const base::Clock& clock) {
  completionIndexBuild out;
  std::shared_ptr<completionIndex> index;
  {
    completionDrain drain =
        drainCompletionRecords(ctx, ns, lister, completionIndexCache::kRecordBudget, logger);
    out.pages = drain.pages;
    if (!drain.err.ok()) {
      out.err = std::move(drain.err);
      return out;
    }
    collatedCompletions collated = collateCompletions(drain.records);
    index = std::make_shared<completionIndex>();
    index->by_user = std::move(collated.by_user);
    index->in_progress_by_user = std::move(collated.in_progress_by_user);
  }  // the records are freed before the index is handed out
  index->as_of = clock.Now();
  index->built_at = clock.SteadyNow();
  out.index = std::move(index);
  return out;
}

completionIndexCache::completionIndexCache(const base::Clock& clock) : clock_(clock) {}

completionCacheStats& completionIndexCache::StatsLocked(std::string_view ns) {
  auto it = stats_.find(ns);
  if (it == stats_.end()) it = stats_.emplace(std::string(ns), completionCacheStats{}).first;
  return it->second;
}

uint64_t completionIndexCache::GenerationLocked(std::string_view ns) const {
  auto it = generations_.find(ns);
  return it == generations_.end() ? 0 : it->second;
}

completionIndexResult completionIndexCache::Get(const base::Context& ctx, std::string_view ns,
                                                completionRecordLister& lister, bool force,
                                                const sdk::log::Logger& logger) {
  std::shared_ptr<completionRefreshFlight> flight;
  std::optional<completionCacheEntry> seen;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const base::SteadyTime now = clock_.SteadyNow();
    completionCacheStats& stats = StatsLocked(ns);
    auto entry = entries_.find(ns);

    bool forced = false;
    if (force) {
      auto last = last_forced_.find(ns);
      if (last == last_forced_.end()) {
        last_forced_.emplace(std::string(ns), now);
        forced = true;
      } else if (now - last->second >= kForcedGap) {
        last->second = now;
        forced = true;
      }
    }

    if (entry != entries_.end() && !entry->second.stale && !forced &&
        now - entry->second.index->built_at < kFreshFor) {
      ++stats.hits;
      return {entry->second.index, {}};
    }
    ++stats.misses;

    if (!forced) {
      auto failure = failures_.find(ns);
      if (failure != failures_.end() && now - failure->second.at < kFailureMemory) {
        if (entry != entries_.end()) {
          ++stats.staleServes;
          return {entry->second.index, {}};
        }
        return {nullptr, failure->second.err};
      }
    }
    if (entry != entries_.end()) seen = entry->second;

    while (true) {
      const uint64_t generation = GenerationLocked(ns);
      auto current = flights_.find(ns);
      if (current != flights_.end() && current->second->generation == generation) {
        std::shared_ptr<completionRefreshFlight> shared = current->second;
        lock.unlock();
        return Wait(ctx, shared);
      }
      auto running = builds_.find(ns);
      if (running == builds_.end()) running = builds_.emplace(std::string(ns), 0).first;
      if (running->second < kMaxBuildsPerNamespace) {
        ++running->second;
        flight = std::make_shared<completionRefreshFlight>();
        flight->generation = generation;
        // A flight of an older generation is replaced, not joined: its result cannot be
        // cached, and it still answers the callers that joined it.
        if (current != flights_.end()) {
          current->second = flight;
        } else {
          flights_.emplace(std::string(ns), flight);
        }
        break;
      }
      // Invalidations overtook every build under way: wait until one of them ends, so that a
      // burst of writes never runs more than the limit of listings of one namespace at once.
      const bool freed = ctx.Wait(lock, slot_freed_, [&] {
        if (builds_.find(ns)->second < kMaxBuildsPerNamespace) return true;
        auto f = flights_.find(ns);  // another waiter started the build this one would join
        return f != flights_.end() && f->second->generation == GenerationLocked(ns);
      });
      if (!freed) {
        base::Error err = ctx.Err();
        return {nullptr, err.ok() ? base::ContextDeadlineExceeded() : err};
      }
      // A build of the current generation may have finished meanwhile; the fallback is the
      // newest index the cache holds now.
      auto now_entry = entries_.find(ns);
      if (now_entry != entries_.end()) seen = now_entry->second;
      if (!forced) {
        if (now_entry != entries_.end() && !now_entry->second.stale &&
            clock_.SteadyNow() - now_entry->second.index->built_at < kFreshFor) {
          return {now_entry->second.index, {}};
        }
        auto failure = failures_.find(ns);
        if (failure != failures_.end() &&
            clock_.SteadyNow() - failure->second.at < kFailureMemory) {
          if (now_entry != entries_.end()) return {now_entry->second.index, {}};
          return {nullptr, failure->second.err};
        }
      }
    }
  }
  return Build(ctx, ns, lister, logger, flight, seen);
}

completionIndexResult completionIndexCache::Wait(
    const base::Context& ctx, const std::shared_ptr<completionRefreshFlight>& flight) {
  std::unique_lock<std::mutex> lock(flight->mu);
  ++flight->waiters;
  const bool done = ctx.Wait(lock, flight->cv, [&] { return flight->done; });
  --flight->waiters;
  if (!done) {
    // The caller leaves; the build goes on for the others and for the cache.
    base::Error err = ctx.Err();
    return {nullptr, err.ok() ? base::ContextDeadlineExceeded() : err};
  }
  return {flight->index, flight->err};
}

void completionIndexCache::Finish(const std::shared_ptr<completionRefreshFlight>& flight) {
  {
    std::lock_guard<std::mutex> g(flight->mu);
    flight->done = true;
  }
  flight->cv.notify_all();
  slot_freed_.notify_all();
}

completionIndexResult completionIndexCache::Build(
    const base::Context& ctx, std::string_view ns, completionRecordLister& lister,
    const sdk::log::Logger& logger, const std::shared_ptr<completionRefreshFlight>& flight,
    const std::optional<completionCacheEntry>& seen) {
  // Keeps the caller's values, not its cancellation: the result is shared and cached.
  const base::Context build_ctx = ctx.WithoutCancel().WithTimeout(kBuildTimeLimit);
  // Frees the flight and the build slot under the lock (when the flight is still the
  // namespace's), then wakes its waiters.
  auto release = [&](std::unique_lock<std::mutex>& lock) {
    auto it = flights_.find(ns);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
    --builds_.find(ns)->second;
    lock.unlock();
    Finish(flight);
  };

  completionIndexBuild build;
  try {
    build = buildCompletionIndex(build_ctx, ns, lister, logger, clock_);
  } catch (...) {
    // The waiters must not wait for ever; the crash itself goes on to the caller's boundary.
    std::unique_lock<std::mutex> lock(mu_);
    flight->index = seen ? seen->index : nullptr;
    flight->err = base::Error::New(base::Code::kInternal, "completion index: the build failed");
    release(lock);
    throw;
  }

  // What to log, gathered under the lock and written after it.
  enum class Line { kNone, kFailed, kRefreshed };
  Line line = Line::kNone;
  bool recovered = false;
  bool namespace_global = false;
  completionCacheStats stats_now;
  {
    std::unique_lock<std::mutex> lock(mu_);
    completionCacheStats& stats = StatsLocked(ns);
    const bool current = GenerationLocked(ns) == flight->generation;
    if (!build.err.ok()) {
      ++stats.refreshFailures;
      if (seen) {
        ++stats.staleServes;
        flight->index = seen->index;
      }
      flight->err = build.err;
      if (current) {
        namespace_global = isNamespaceGlobalUpstreamError(build.err);
        if (namespace_global) failures_[std::string(ns)] = {clock_.SteadyNow(), build.err};
        line = Line::kFailed;
      }
    } else {
      ++stats.refreshes;
      flight->index = build.index;
      if (current) {
        if (auto failure = failures_.find(ns); failure != failures_.end()) {
          failures_.erase(failure);
          recovered = true;
        }
        auto entry = entries_.find(ns);
        if (entry == entries_.end()) {
          entries_.emplace(std::string(ns), completionCacheEntry{build.index, false});
        } else {
          entry->second = completionCacheEntry{build.index, false};
        }
        line = Line::kRefreshed;
      }
    }
    stats_now = stats;
    release(lock);
  }

  switch (line) {
    case Line::kFailed:
      logger.Info("completion index refresh failed", "namespace", ns, "reason",
                  classifyGuideProxyError(build.err).reason, "namespaceGlobal", namespace_global,
                  "servingStale", seen.has_value(), "refreshFailures", stats_now.refreshFailures);
      break;
    case Line::kRefreshed:
      if (recovered) logger.Info("completion index recovered", "namespace", ns);
      logger.Debug("completion index refreshed", "namespace", ns, "pages", build.pages, "users",
                   build.index->by_user.size(), "hits", stats_now.hits, "misses", stats_now.misses,
                   "staleServes", stats_now.staleServes, "refreshFailures",
                   stats_now.refreshFailures);
      break;
    case Line::kNone:
      break;
  }
  return {flight->index, flight->err};
}

void completionIndexCache::Invalidate(std::string_view ns) {
  std::lock_guard<std::mutex> lock(mu_);
  auto gen = generations_.find(ns);
  if (gen == generations_.end()) gen = generations_.emplace(std::string(ns), 0).first;
  ++gen->second;
  auto entry = entries_.find(ns);
  if (entry != entries_.end()) entry->second.stale = true;
  if (auto failure = failures_.find(ns); failure != failures_.end()) failures_.erase(failure);
}

completionCacheStats completionIndexCache::Stats(std::string_view ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stats_.find(ns);
  return it == stats_.end() ? completionCacheStats{} : it->second;
}

int completionIndexCache::BuildsRunning(std::string_view ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = builds_.find(ns);
  return it == builds_.end() ? 0 : it->second;
}

int completionIndexCache::Waiting(std::string_view ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = flights_.find(ns);
  if (it == flights_.end()) return 0;
  std::lock_guard<std::mutex> g(it->second->mu);
  return it->second->waiters;
}

int64_t completionIndexCache::AgeMs(const completionIndex& index) const {
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - index.built_at);
  return std::max<int64_t>(0, age.count());
}

completionIndexCache& processCompletionIndexCache() {
  // Never destroyed: builds may still run on other threads while the process exits.
  static completionIndexCache* cache = new completionIndexCache();
  return *cache;
}

completionIndexResult getCompletionIndex(const base::Context& ctx, std::string_view ns,
                                         completionRecordLister& lister, bool force,
                                         const sdk::log::Logger& logger) {
  return processCompletionIndexCache().Get(ctx, ns, lister, force, logger);
}

void invalidateCompletionIndex(std::string_view ns) {
  processCompletionIndexCache().Invalidate(ns);
}

}  // namespace plugin
