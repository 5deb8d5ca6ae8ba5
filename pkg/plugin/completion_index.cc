#include "pkg/plugin/completion_index.h"

#include <pthread.h>
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/posix.h"
#include "pkg/plugin/app_platform_list.h"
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

// `latestChoice::offer` for a text, which is taken only when it is not empty.
bool OfferText(latestChoice& choice, std::string_view value, const OptInstant& t) {
  return !value.empty() && choice.offer(t);
}

// A vector whose entries never move: blocks of 256, so that growing it moves no entry. An entry
// may be ended early (End) by an owner that is done with it while its memory is still in the
// cache; the vector ends the others. Entries are made as they are added, not a block at a time.
template <class T>
class chunkedGroups {
 public:
  chunkedGroups() = default;
  chunkedGroups(const chunkedGroups&) = delete;
  chunkedGroups& operator=(const chunkedGroups&) = delete;
  ~chunkedGroups() {
    for (size_t i = 0; i < size_; ++i) {
      if (ended_[i] == 0) std::destroy_at(&(*this)[i]);
    }
  }

  T& emplace_back() {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<slot[]>(kBlock));
    ended_.push_back(0);
    T* t = std::construct_at(&blocks_[size_ / kBlock][size_ % kBlock].value);
    ++size_;
    return *t;
  }
  T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock].value; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock].value; }
  size_t size() const { return size_; }
  // Ends entry `i`, which is not used again. Entries may be ended from several threads at once,
  // each ending its own.
  void End(size_t i) {
    std::destroy_at(&(*this)[i]);
    ended_[i] = 1;
  }

 private:
  static constexpr size_t kBlock = 256;
  // Room for one entry, made and ended by the vector.
  union slot {
    slot() {}   // leaves the entry unmade
    ~slot() {}  // the vector ends the entry
    T value;
  };
  std::vector<std::unique_ptr<slot[]>> blocks_;
  std::vector<uint8_t> ended_;  // a byte an entry: threads ending different entries write apart
  size_t size_ = 0;
};

// A field of a record being collated, moved out of it when the collator owns the record and
// copied when it only reads it (or views it, in a page read in place).
template <class Rec>
std::string&& Pass(std::string& field) {
  return std::move(field);
}
template <class Rec>
const std::string& Pass(const std::string& field) {
  return field;
}
template <class Rec>
std::string_view Pass(std::string_view field) {
  return field;
}

// Open addressing over indices into a vector the caller owns (0 marks a free slot, else the
// index plus one), probed linearly from the entry's hash. The caller compares entries; the
// table keeps no keys, so the entries may move as their vector grows.
class indexTable {
 public:
  // The slot where the entry for `hash` lives, or the free slot where it belongs, given
  // `same(i)` telling whether entry i is the one sought.
  template <class Same>
  uint32_t& Find(size_t hash, Same same) {
    size_t i = hash & mask_;
    while (slots_[i] != 0 && !same(slots_[i] - 1)) i = (i + 1) & mask_;
    return slots_[i];
  }
  // Makes room for `entries` entries at most half full; `hash_of(i)` gives entry i's hash.
  template <class HashOf>
  void Reserve(size_t entries, size_t used, HashOf hash_of) {
    if (entries * 2 <= slots_.size()) return;
    const size_t size = std::bit_ceil(std::max<size_t>(entries * 2, 16));
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t e = 0; e < used; ++e) {
      size_t i = hash_of(e) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = static_cast<uint32_t>(e + 1);
    }
  }

 private:
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// Groups records by user and guide as they come, in list order, and keeps of each group only
// the texts its entries will hold: each record is read once, and the texts it gives are moved
// out of it (or copied, when the caller keeps the records), so that no record needs to be kept
// once it has been added.
class completionCollator {
 public:
  void Add(completionRecordSpec&& r) { AddRecord<completionRecordSpec>(r); }
  void Add(const completionRecordSpec& r) { AddRecord<const completionRecordSpec>(r); }
  void Add(const completionRecordRef& r) { AddRecord<const completionRecordRef>(r); }
  // The index of what was added. It ends every group: the collator is spent.
  collatedCompletions Finish();

 private:
  // Finish works in parts of at least this many users, at most kMostParts at once.
  static constexpr size_t kUsersPerPart = 512;
  static constexpr size_t kMostParts = 8;
  // How many users ahead Finish asks for the groups of.
  static constexpr size_t kPrefetchUsers = 2;
  // One user's records of one guide.
  struct group {
    uint32_t user = 0;
    size_t hash = 0;
    std::string source;  // "guideSource"
    std::string id;      // "guideId"
    int64_t count = 0;
    int64_t max_completion_percent = 0;
    latestChoice done;     // over "completedAt" of the done records
    OptInstant done_time;  // the latest parseable "completedAt"
    // Of the latest done record.
    std::string completed_at, done_source, done_title, done_category, done_path;
    int64_t done_duration_seconds = 0;
    latestChoice recorded;
    std::string recorded_raw;
    latestChoice attempt_started;
    std::string attempt_started_raw;
    latestChoice partial;  // the partial record chosen, whose read view fills these
    std::string partial_title, partial_category, partial_path, partial_updated, partial_started;
    int64_t partial_percent = 0;
    OptInstant partial_updated_time;
  };

  static size_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }
  static size_t GroupHash(uint32_t user, std::string_view source, std::string_view id) {
    size_t seed = user * size_t{0x9e3779b97f4a7c15ULL};
    seed ^= HashText(source) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= HashText(id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }

  // The entries of users [begin, end), into maps reserved for `reserve` users.
  collatedCompletions FinishUsers(size_t begin, size_t end, const std::vector<uint32_t>& first,
                                  const std::vector<uint32_t>& by_user, size_t reserve);

  template <class Rec>
  uint32_t UserOf(Rec& r) {
    const size_t hash = HashText(r.user_id);
    user_table_.Reserve(users_.size() + 1, users_.size(),
                        [&](size_t i) { return user_hashes_[i]; });
    uint32_t& slot = user_table_.Find(
        hash, [&](uint32_t i) { return user_hashes_[i] == hash && users_[i] == r.user_id; });
    if (slot == 0) {
      users_.emplace_back(Pass<Rec>(r.user_id));
      user_hashes_.push_back(hash);
      slot = static_cast<uint32_t>(users_.size());
    }
    return slot - 1;
  }

  template <class Rec>
  group& GroupOf(uint32_t user, Rec& r) {
    const size_t hash = GroupHash(user, r.guide_source, r.guide_id);
    group_table_.Reserve(groups_.size() + 1, groups_.size(),
                         [&](size_t i) { return groups_[i].hash; });
    uint32_t& slot = group_table_.Find(hash, [&](uint32_t i) {
      const group& g = groups_[i];
      return g.hash == hash && g.user == user && g.source == r.guide_source && g.id == r.guide_id;
    });
    if (slot == 0) {
      group& g = groups_.emplace_back();
      group_users_.push_back(user);
      g.user = user;
      g.hash = hash;
      g.source = Pass<Rec>(r.guide_source);
      g.id = Pass<Rec>(r.guide_id);
      slot = static_cast<uint32_t>(groups_.size());
    }
    return groups_[slot - 1];
  }

  template <class Rec>
  void AddRecord(Rec& r) {
    if (r.user_id.empty()) return;
    // Each of the record's times is parsed once, for every choice that reads it, and before
    // any text is taken from the record.
    const OptInstant updated = parseCompletionTime(r.last_updated_at);
    const OptInstant started = parseCompletionTime(r.attempt_started_at);
    const uint32_t user = UserOf(r);
    group& g = GroupOf(user, r);
    const bool recorded = OfferText(g.recorded, r.last_updated_at, updated);
    const bool attempt_started = OfferText(g.attempt_started, r.attempt_started_at, started);
    if (!r.completed_at.empty()) {
      const OptInstant t = parseCompletionTime(r.completed_at);
      if (t && (!g.done_time || *t > *g.done_time)) g.done_time = t;
      ++g.count;
      g.max_completion_percent = std::max(g.max_completion_percent, r.completion_percent);
      if (g.done.offer(t)) {
        g.completed_at = Pass<Rec>(r.completed_at);
        g.done_source = Pass<Rec>(r.source);
        g.done_title = Pass<Rec>(r.guide_title);
        g.done_category = Pass<Rec>(r.guide_category);
        g.done_path = Pass<Rec>(r.path_id);
        g.done_duration_seconds = r.duration_seconds;
      }
    } else if (g.partial.offer(started ? started : updated)) {
      g.partial_title = Pass<Rec>(r.guide_title);
      g.partial_category = Pass<Rec>(r.guide_category);
      g.partial_path = Pass<Rec>(r.path_id);
      g.partial_percent = r.completion_percent;
      g.partial_updated_time = updated;
      // A text that a stamp also takes is copied here and moved there.
      g.partial_updated = recorded ? r.last_updated_at : Pass<Rec>(r.last_updated_at);
      g.partial_started = attempt_started ? r.attempt_started_at : Pass<Rec>(r.attempt_started_at);
    }
    if (recorded) g.recorded_raw = Pass<Rec>(r.last_updated_at);
    if (attempt_started) g.attempt_started_raw = Pass<Rec>(r.attempt_started_at);
  }

  std::vector<std::string> users_;
  std::vector<size_t> user_hashes_;
  indexTable user_table_;
  chunkedGroups<group> groups_;
  // The user of each group, by group: the finish sorts the groups by user from this alone,
  // without reading every group back from memory.
  std::vector<uint32_t> group_users_;
  indexTable group_table_;
};

collatedCompletions completionCollator::Finish() {
  // The groups of each user, in the order they were formed: a counting sort by user.
  std::vector<uint32_t> first(users_.size() + 1, 0);
  for (uint32_t user : group_users_) ++first[user + 1];
  for (size_t u = 0; u < users_.size(); ++u) first[u + 1] += first[u];
  std::vector<uint32_t> by_user(groups_.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t i = 0; i < group_users_.size(); ++i) by_user[next[group_users_[i]]++] = i;
  }
  // Users touch only their own groups, so a large index is finished in parts at once, all but
  // the first on threads of their own, and the parts' maps are joined without copying.
  const size_t users = users_.size();
  // Half the CPUs the process may use, at most kMostParts.
  const size_t most = std::clamp<size_t>(base::UsableCpus() / 2, 1, kMostParts);
  const size_t parts = std::clamp<size_t>(users / kUsersPerPart, 1, most);
  if (parts == 1) return FinishUsers(0, users, first, by_user, users);
  std::vector<std::exception_ptr> thrown(parts);
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  const auto begin_of = [&](size_t part) { return users * part / parts; };
  collatedCompletions out;
  out.by_user.reserve(users);
  out.in_progress_by_user.reserve(users);
  std::mutex out_mu;
  // Each part joins its entries to the index as soon as it is done, while the others still
  // work, so that only the last part's join is left after them.
  const auto finish_part = [&](size_t part) {
    collatedCompletions mine = FinishUsers(begin_of(part), begin_of(part + 1), first, by_user,
                                           begin_of(part + 1) - begin_of(part));
    std::lock_guard<std::mutex> lock(out_mu);
    out.by_user.merge(mine.by_user);
    out.in_progress_by_user.merge(mine.in_progress_by_user);
  };
  size_t started = 1;  // parts given out: the first is this thread's
  for (; started < parts; ++started) {
    try {
      helpers.emplace_back([&, part = started] {
        try {
          finish_part(part);
        } catch (...) {
          thrown[part] = std::current_exception();  // rethrown on the build's thread
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: this thread finishes the rest
    }
  }
  const auto join = [&] {
    for (std::thread& t : helpers) t.join();
  };
  try {
    finish_part(0);
    for (size_t part = started; part < parts; ++part) finish_part(part);
  } catch (...) {
    join();
    throw;
  }
  join();
  for (const std::exception_ptr& e : thrown) {
    if (e != nullptr) std::rethrow_exception(e);
  }
  return out;
}

collatedCompletions completionCollator::FinishUsers(size_t begin, size_t end,
                                                    const std::vector<uint32_t>& first,
                                                    const std::vector<uint32_t>& by_user,
                                                    size_t reserve) {
  const auto done_time = [](const group& g) {
    return g.done.parsed ? OptInstant(g.done.instant) : std::nullopt;
  };
  // An in-progress entry: a partial attempt and no done record, or one later than them all.
  const auto in_progress = [](const group& g) {
    const bool later_attempt = g.partial.parsed && g.done_time && g.partial.instant > *g.done_time;
    return g.partial.has_value && (g.count == 0 || later_attempt);
  };
  // The orders of the two lists, over groups: the later time first, then the texts.
  const auto done_less = [&](uint32_t a, uint32_t b) {
    const group& ga = groups_[a];
    const group& gb = groups_[b];
    if (int c = CompareTimes(done_time(ga), done_time(gb)); c != 0) return c < 0;
    return ga.completed_at > gb.completed_at;  // bytewise: unsigned char order
  };
  const auto partial_less = [&](uint32_t a, uint32_t b) {
    const group& ga = groups_[a];
    const group& gb = groups_[b];
    if (int c = CompareTimes(ga.partial_updated_time, gb.partial_updated_time); c != 0) {
      return c < 0;
    }
    return std::tie(ga.source, ga.id) < std::tie(gb.source, gb.id);
  };

  collatedCompletions out;
  out.by_user.reserve(reserve);
  std::vector<uint32_t> done, partial;
  for (size_t u = begin; u < end; ++u) {
    done.clear();
    partial.clear();
    // The groups of a user a few ahead are fetched into the cache meanwhile: they lie anywhere
    // in the blocks, and waiting on their memory is a large part of what finishing costs.
    if (u + kPrefetchUsers < end) {
      for (uint32_t k = first[u + kPrefetchUsers]; k < first[u + kPrefetchUsers + 1]; ++k) {
        const char* at = reinterpret_cast<const char*>(&groups_[by_user[k]]);
        for (size_t line = 0; line < sizeof(group); line += 64) __builtin_prefetch(at + line);
      }
    }
    for (uint32_t k = first[u]; k < first[u + 1]; ++k) {
      const group& g = groups_[by_user[k]];
      if (g.count > 0) done.push_back(by_user[k]);
      if (in_progress(g)) partial.push_back(by_user[k]);
    }
    // Stable sorts, so that entries whose keys tie keep the order their groups formed in. Both
    // lists are ordered before any text moves out of a group.
    std::stable_sort(done.begin(), done.end(), done_less);
    std::stable_sort(partial.begin(), partial.end(), partial_less);
    if (!done.empty()) {
      std::vector<collatedCompletion> entries;
      entries.reserve(done.size());
      for (uint32_t i : done) {
        group& g = groups_[i];
        // A group in both lists gives its key texts to the in-progress entry, made below.
        const bool both = in_progress(g);
        collatedCompletion& c = entries.emplace_back();
        c.guide_source = both ? g.source : std::move(g.source);
        c.guide_id = both ? g.id : std::move(g.id);
        c.guide_title = std::move(g.done_title);
        c.guide_category = std::move(g.done_category);
        c.path_id = std::move(g.done_path);
        c.count = g.count;
        c.latest_completed_at = std::move(g.completed_at);
        c.latest_source = std::move(g.done_source);
        c.max_completion_percent = g.max_completion_percent;
        c.latest_duration_seconds = g.done_duration_seconds;
        c.last_recorded_at = std::move(g.recorded_raw);
        c.latest_attempt_started_at = std::move(g.attempt_started_raw);
      }
      if (partial.empty()) {
        out.by_user.emplace(std::move(users_[u]), std::move(entries));
      } else {
        out.by_user.emplace(users_[u], std::move(entries));
      }
    }
    if (!partial.empty()) {
      std::vector<inProgressCompletion> entries;
      entries.reserve(partial.size());
      for (uint32_t i : partial) {
        group& g = groups_[i];
        entries.push_back({std::move(g.source), std::move(g.id), std::move(g.partial_title),
                           std::move(g.partial_category), std::move(g.partial_path),
                           g.partial_percent, std::move(g.partial_updated),
                           std::move(g.partial_started)});
      }
      out.in_progress_by_user.emplace(std::move(users_[u]), std::move(entries));
    }
    // What is left of the user's groups is freed now, while they are in the cache, rather than
    // by the collator's end, which would read every group again from memory.
    for (uint32_t k = first[u]; k < first[u + 1]; ++k) groups_.End(by_user[k]);
  }
  return out;
}

// Reads the pages of one listing ahead of the caller: fetching threads fetch the pages and
// decoding threads decode them, each on its own, so that the fetches follow one another as
// closely as the listing allows. As soon as a page's first bytes are in, its continue token is
// peeked from them (the host writes the list's metadata before its items) and the next page is
// started on a second fetching thread while the rest of this one still arrives, so that two
// answers stream at once. The peek is only a guess: the caller compares it with the token that
// the decoded page gives (StartedAt) and drops a page started on a wrong one, or after a page
// that ended the listing (DropFrom). Listers that do not split their reads get no guesses:
// their pages are read whole on one fetching thread, one at a time, as the caller starts them.
//
// At most six pages are started beyond the last one the caller took, so that a slow caller
// holds a bounded number of pages. Without a decoding thread the fetching thread decodes, and
// without either the caller's thread reads every page.
class completionPageReader {
 public:
  // `guess_limit`: no page numbered at or past it (the first is 0) is started on a guess; -1 for
  // no limit. The build sets it where its record budget ends a listing of full pages.
  completionPageReader(const base::Context& ctx, std::string_view ns,
                       completionRecordLister& lister, int guess_limit)
      : parent_(ctx),
        ctx_(ctx.WithCancel(&cancel_)),
        ns_(ns),
        lister_(lister),
        split_(lister.SplitsPageReads()),
        guess_limit_(guess_limit),
        most_fetchers_(split_ ? 2 : 1),
        most_decoders_(MostDecoders()) {}
  completionPageReader(const completionPageReader&) = delete;
  completionPageReader& operator=(const completionPageReader&) = delete;
  // Ends the threads. Pages still in flight (the caller left early, or on an exception) are
  // cancelled and waited for.
  ~completionPageReader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    fetch_cv_.notify_all();
    decode_cv_.notify_all();
    done_cv_.notify_all();
    cancel_();
    for (std::thread& t : fetchers_) t.join();
    for (std::thread& t : decoders_) t.join();
  }

  // Page `n` at `token`, fetched and decoded at once on the caller's thread (guessing the next
  // one as its bytes arrive); every page before it has been taken.
  base::Result<completionRecordPageView> ReadHere(int n, const std::string& token) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot& s = slots_[n];
      s.token = token;
      s.ctx = parent_;  // a read on the caller's thread is never dropped
      s.busy = true;
      sent_.insert(token);
    }
    // The slot goes, and the pages guessed after it may start, even when the lister throws.
    const auto taken = [&] {
      std::lock_guard<std::mutex> lock(mu_);
      slots_.erase(n);
      taken_ = n + 1;
      StartWaitingLocked();
    };
    try {
      base::Result<completionRecordPageView> page =
          [&]() -> base::Result<completionRecordPageView> {
        if (!split_) return lister_.ListPageView(parent_, ns_, token);
        ASSIGN_OR_RETURN(std::string body, Fetch(n, parent_, token));
        return lister_.DecodePageBody(ns_, body);
      }();
      taken();
      return page;
    } catch (...) {
      taken();
      throw;
    }
  }

  // Starts page `n` at `token`; every page before it has been taken.
  void Start(int n, const std::string& token) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!EnsureFetchersLocked()) {
      lock.unlock();
      inline_page_ = ReadHere(n, token);
      return;
    }
    slot& s = slots_[n];
    s.token = token;
    s.ctx = ctx_.WithCancel(&s.cancel);
    fetch_queue_.push_back(n);
    EnsureFetchersLocked();
    fetch_cv_.notify_one();
  }

  // The token page `n` was started at, when it has been started.
  std::optional<std::string> StartedAt(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(n);
    if (it == slots_.end()) return std::nullopt;
    return it->second.token;
  }

  // Page `n`, once read. What the lister threw on a reader's thread is thrown here, on the
  // caller's, as a drain on one thread would throw it.
  base::Result<completionRecordPageView> Take(int n) {
    if (inline_page_.has_value()) {
      base::Result<completionRecordPageView> page = std::move(*inline_page_);
      inline_page_.reset();
      return page;
    }
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return slots_.at(n).done; });
    slot& s = slots_.at(n);
    std::exception_ptr thrown = std::exchange(s.thrown, nullptr);
    std::optional<base::Result<completionRecordPageView>> page = std::move(s.result);
    slots_.erase(n);
    taken_ = n + 1;
    StartWaitingLocked();
    lock.unlock();
    if (thrown != nullptr) std::rethrow_exception(thrown);
    return std::move(*page);
  }

  // Cancels every page from `n` on, waits for those being fetched or decoded and forgets them
  // all.
  void DropFrom(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto it = slots_.lower_bound(n); it != slots_.end(); ++it) {
      it->second.dropped = true;
      it->second.cancel();
    }
    std::erase_if(fetch_queue_, [n](int q) { return q >= n; });
    std::erase_if(decode_queue_, [n](int q) { return q >= n; });
    dropping_ = true;
    done_cv_.wait(lock, [&] {
      for (auto it = slots_.lower_bound(n); it != slots_.end(); ++it) {
        if (it->second.busy) return false;
      }
      return true;
    });
    dropping_ = false;
    slots_.erase(slots_.lower_bound(n), slots_.end());
  }

 private:
  // Pages started beyond the last one taken: with two fetches streaming at once, the pages
  // waiting for a decoding thread and for the caller need room too.
  static constexpr int kAhead = 6;
  // The continue token is looked for in at most this much of a page's first bytes.
  static constexpr size_t kPeekBytes = size_t{64} * 1024;
  // A decode takes longer than a fetch on loopback, so two decoding threads keep up with the
  // fetching threads, given the CPUs for them besides the caller's and the upstream's.
  static size_t MostDecoders() { return base::UsableCpus() >= 6 ? 2 : 1; }
  struct slot {
    std::string token;
    base::CancelFunc cancel;  // of this page alone
    base::Context ctx;
    bool waiting = false;  // guessed, and held back until the caller takes more pages
    bool busy = false;     // being fetched or decoded
    bool done = false;
    bool dropped = false;
    std::string body;  // fetched, waiting for its decode
    std::optional<base::Result<completionRecordPageView>> result;
    std::exception_ptr thrown;
  };

  // Fetches page `n`'s bytes on this thread and guesses the next page from them, as early as
  // the first bytes show its token.
  base::Result<std::string> Fetch(int n, const base::Context& ctx, const std::string& token) {
    bool peeked = guess_limit_ >= 0 && n + 1 >= guess_limit_;  // no page to guess
    std::function<void(std::string_view)> progress;
    if (!peeked) {
      progress = [&](std::string_view received) {
        if (peeked) return;
        try {
          const std::string_view next = PeekListContinueToken(received);
          if (!next.empty() || received.size() >= kPeekBytes) peeked = true;
          if (!next.empty()) Guess(n, next);
        } catch (...) {
          peeked = true;  // no guess then: this runs inside the transfer, which must not throw
        }
      };
    }
    base::Result<std::string> body = lister_.FetchPageBody(ctx, ns_, token, progress);
    if (body.ok() && !peeked) Guess(n, PeekListContinueToken(*body));
    return body;
  }

  // Page `n`'s bytes are in, with `next` peeked from them: page n + 1 is started on it.
  void Guess(int n, std::string_view next) {
    if (next.empty() || (guess_limit_ >= 0 && n + 1 >= guess_limit_)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || slots_.at(n).dropped || slots_.contains(n + 1)) return;
    // A token already sent is never guessed: the caller turns a repeat into an error.
    if (sent_.contains(next)) return;
    if (!EnsureFetchersLocked()) return;
    slot& s = slots_[n + 1];
    s.token = std::string(next);
    s.ctx = ctx_.WithCancel(&s.cancel);
    s.waiting = true;
    StartWaitingLocked();
  }

  // Queues the guessed pages that the window now allows.
  void StartWaitingLocked() {
    for (auto& [n, s] : slots_) {
      if (s.waiting && n < taken_ + kAhead) {
        s.waiting = false;
        fetch_queue_.push_back(n);
        EnsureFetchersLocked();
        fetch_cv_.notify_one();
      }
    }
  }

  // Starts a first fetching thread, and more, up to most_fetchers_, while more pages wait than
  // idle ones can take. False when none runs (none could be started).
  bool EnsureFetchersLocked() {
    GrowLocked(fetchers_, most_fetchers_, fetch_queue_.size(), fetchers_busy_, true,
               fetchers_failed_, [this] { RunFetcher(); });
    return !fetchers_.empty();
  }

  // Starts decoding threads, up to most_decoders_, while more pages wait than idle ones can take.
  void EnsureDecodersLocked() {
    GrowLocked(decoders_, most_decoders_, decode_queue_.size(), decoders_busy_, false,
               decoders_failed_, [this] { RunDecoder(); });
  }

  // Adds threads running `run` to `pool`, up to `most`, while `waiting` pages are more than its
  // idle threads (`busy` of them work) can take, or, with `first`, while none runs. `failed` is
  // set once a thread cannot be started, and no more are tried then.
  template <class Run>
  static void GrowLocked(std::vector<std::thread>& pool, size_t most, size_t waiting, size_t busy,
                         bool first, bool& failed, const Run& run) {
    while (!failed && pool.size() < most &&
           ((first && pool.empty()) || waiting > pool.size() - busy)) {
      try {
        pool.emplace_back(run);
      } catch (const std::system_error&) {
        failed = true;
      }
    }
  }

  // Decodes `body` on this thread into `page`; what the lister throws goes to `thrown`, for the
  // caller's thread (an escape from a reader's thread would end the process).
  void Decode(std::string& body, std::optional<base::Result<completionRecordPageView>>* page,
              std::exception_ptr* thrown) {
    try {
      *page = lister_.DecodePageBody(ns_, body);
    } catch (...) {
      *thrown = std::current_exception();
    }
  }

  // Stores page `n`'s outcome and wakes whoever waits for it.
  void FinishLocked(int n, std::optional<base::Result<completionRecordPageView>> page,
                    std::exception_ptr thrown) {
    slot& s = slots_.at(n);
    s.result = std::move(page);
    s.thrown = std::move(thrown);
    s.busy = false;
    s.done = true;
    done_cv_.notify_all();
  }

  void RunFetcher() {
    pthread_setname_np(pthread_self(), "stridewell-page");
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      fetch_cv_.wait(lock, [&] { return stop_ || !fetch_queue_.empty(); });
      if (stop_) return;
      const int n = fetch_queue_.front();
      fetch_queue_.pop_front();
      ++fetchers_busy_;
      slot& s = slots_.at(n);
      s.busy = true;
      sent_.insert(s.token);
      const base::Context ctx = s.ctx;
      const std::string token = s.token;
      lock.unlock();
      std::optional<base::Result<completionRecordPageView>> page;
      std::optional<base::Result<std::string>> body;
      std::exception_ptr thrown;
      try {
        if (split_) {
          body = Fetch(n, ctx, token);
        } else {
          page = lister_.ListPageView(ctx, ns_, token);
        }
      } catch (...) {
        thrown = std::current_exception();  // an escape here would end the process
      }
      lock.lock();
      --fetchers_busy_;
      // A page dropped meanwhile is only handed back: the caller that dropped it waits for that.
      if (body.has_value() && body->ok() && !stop_ && !slots_.at(n).dropped) {
        slot& fetched = slots_.at(n);
        fetched.body = std::move(**body);
        decode_queue_.push_back(n);
        EnsureDecodersLocked();
        if (!decoders_.empty()) {
          fetched.busy = false;  // until a decoding thread takes it
          decode_cv_.notify_one();
          // A caller dropping the page need not wait for it; a caller taking it still does.
          if (dropping_) done_cv_.notify_all();
          continue;
        }
        decode_queue_.pop_back();
        // No decoding thread: this one decodes.
        std::string text = std::move(fetched.body);
        lock.unlock();
        Decode(text, &page, &thrown);
        lock.lock();
      } else if (body.has_value()) {
        // A dropped page's outcome is never read.
        page = body->ok() ? base::Error::New(base::Code::kCanceled, "completion records: dropped")
                          : body->error();
      }
      FinishLocked(n, std::move(page), thrown);
    }
  }

  void RunDecoder() {
    pthread_setname_np(pthread_self(), "stridewell-dec");  // at most 15 bytes
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      decode_cv_.wait(lock, [&] { return stop_ || !decode_queue_.empty(); });
      if (stop_) return;
      const int n = decode_queue_.front();
      decode_queue_.pop_front();
      slots_.at(n).busy = true;
      ++decoders_busy_;
      std::string body = std::move(slots_.at(n).body);
      lock.unlock();
      std::optional<base::Result<completionRecordPageView>> page;
      std::exception_ptr thrown;
      Decode(body, &page, &thrown);
      body = std::string();  // freed before the page is handed over
      lock.lock();
      --decoders_busy_;
      FinishLocked(n, std::move(page), thrown);
    }
  }

  const base::Context parent_;  // the caller's
  base::CancelFunc cancel_;     // set before ctx_ is made
  const base::Context ctx_;     // of the pages read on the reader's threads
  const std::string_view ns_;
  completionRecordLister& lister_;
  const bool split_;
  const int guess_limit_;
  // Pages of a lister that splits its reads may be fetched two at a time; others one at a time.
  const size_t most_fetchers_;
  const size_t most_decoders_;
  std::optional<base::Result<completionRecordPageView>> inline_page_;  // caller's thread only
  std::mutex mu_;
  std::condition_variable fetch_cv_;   // waits on mu_: for the fetching threads
  std::condition_variable decode_cv_;  // waits on mu_: for the decoding threads
  std::condition_variable done_cv_;    // waits on mu_: for the caller, pages done or idle
  std::vector<std::thread> fetchers_;  // guarded by mu_ until the destructor joins them
  std::vector<std::thread> decoders_;  // guarded by mu_ until the destructor joins them
  bool fetchers_failed_ = false;       // guarded by mu_
  size_t fetchers_busy_ = 0;           // guarded by mu_
  bool decoders_failed_ = false;       // guarded by mu_
  size_t decoders_busy_ = 0;           // guarded by mu_
  std::map<int, slot> slots_;          // guarded by mu_
  std::deque<int> fetch_queue_;        // guarded by mu_: started, not yet fetched
  std::deque<int> decode_queue_;       // guarded by mu_: fetched, not yet decoded
  std::unordered_set<std::string, completionTextHash, std::equal_to<>>
      sent_;               // guarded by mu_: tokens of the pages fetched so far
  int taken_ = 0;          // guarded by mu_
  bool dropping_ = false;  // guarded by mu_: the caller waits in DropFrom
  bool stop_ = false;      // guarded by mu_
};

// Reads the namespace page after page, handing each page, read in place, to `take`, while the
// pages after it are read ahead; see drainCompletionRecords for where it stops. Gives the pages
// read and the error that stopped the drain. The first page is read on the caller's thread, so
// that a listing of one page starts no thread.
template <class Take>
std::pair<int, base::Error> DrainPagesAhead(const base::Context& ctx, std::string_view ns,
                                            completionRecordLister& lister,
                                            int64_t max_total_records,
                                            const sdk::log::Logger& logger, Take take) {
  int pages = 0;
  int64_t records = 0;
  std::string continue_token;
  std::unordered_set<std::string> sent;
  // Of full pages, the budget is spent after the first ceil(budget / page size): a page past
  // those is not guessed, so that a listing truncated at the budget asks for no page too many.
  const int64_t guess_limit =
      max_total_records > 0 ? std::min<int64_t>((max_total_records + kCompletionListPageSize - 1) /
                                                    kCompletionListPageSize,
                                                std::numeric_limits<int>::max())
                            : -1;
  completionPageReader reader(ctx, ns, lister, static_cast<int>(guess_limit));
  base::Result<completionRecordPageView> page = reader.ReadHere(0, continue_token);
  while (true) {
    if (!page.ok()) {
      reader.DropFrom(pages + 1);
      return {pages, page.error()};
    }
    ++pages;
    records += static_cast<int64_t>(page->records.size());
    bool more = !page->continue_token.empty();
    if (more && max_total_records > 0 && records >= max_total_records) {
      logger.Warn("completion records LIST truncated at aggregate budget", "namespace", ns,
                  "maxTotalRecords", max_total_records, "pages", pages);
      more = false;
    }
    if (more) {
      sent.insert(continue_token);
      if (sent.contains(page->continue_token)) {
        reader.DropFrom(pages);
        return {pages, ErrRepeatedCompletionContinueToken()};
      }
      continue_token = page->continue_token;
      // The next page, unless it was already started on the right guess.
      if (reader.StartedAt(pages) != continue_token) {
        reader.DropFrom(pages);
        reader.Start(pages, continue_token);
      }
    } else {
      reader.DropFrom(pages);
    }
    take(*page);
    if (!more) return {pages, {}};
    *page = completionRecordPageView();  // freed before the next page is waited for
    page = reader.Take(pages);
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
  completionCollator collator;
  for (const completionRecordSpec& r : records) collator.Add(r);
  return collator.Finish();
}

const base::Error& ErrRepeatedCompletionContinueToken() {
  static const base::Error* const kErr = new base::Error(base::Error::Sentinel(
      "completion records: the listing repeated a continue token", base::Code::kUnavailable));
  return *kErr;
}

completionDrain drainCompletionRecords(
    const base::Context& ctx, std::string_view ns, completionRecordLister& lister,
    int64_t max_total_records, const sdk::log::Logger& logger,
    const std::function<bool(const completionRecordRef&)>& keep) {
  completionDrain out;
  std::tie(out.pages, out.err) = DrainPagesAhead(
      ctx, ns, lister, max_total_records, logger, [&](const completionRecordPageView& page) {
        for (const completionRecordRef& r : page.records) {
          if (!keep || keep(r)) out.records.push_back(r.ToSpec());
        }
      });
  if (!out.err.ok()) out.records = {};  // what was read is dropped, and its memory freed now
  return out;
}

completionIndexBuild buildCompletionIndex(const base::Context& ctx, std::string_view ns,
                                          completionRecordLister& lister,
                                          const sdk::log::Logger& logger,
                                          const base::Clock& clock) {
  completionIndexBuild out;
  std::shared_ptr<completionIndex> index;
  {
    // Each page is collated on this thread while the pages after it are fetched and decoded on
    // the reader's threads, and freed once collated: the build holds at most seven pages (the
    // one collated and six read ahead), and the collation copies out only the texts that its
    // entries will hold. Those copies are made here, so that the texts the index keeps never sit
    // in a reader thread's allocator arena, which holds only pages that are freed before the
    // build ends.
    completionCollator collator;
    std::tie(out.pages, out.err) =
        DrainPagesAhead(ctx, ns, lister, completionIndexCache::kRecordBudget, logger,
                        [&](const completionRecordPageView& page) {
                          for (const completionRecordRef& r : page.records) collator.Add(r);
                        });
    if (!out.err.ok()) return out;
    collatedCompletions collated = collator.Finish();
    index = std::make_shared<completionIndex>();
    index->by_user = std::move(collated.by_user);
    index->in_progress_by_user = std::move(collated.in_progress_by_user);
  }  // what the collation kept is freed before the index is handed out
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
  completionIndexPtr replaced;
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
          // The index replaced is freed after the lock, should this be its last holder: freeing
          // a large index takes a while, and every namespace's reads need the lock.
          replaced = std::move(entry->second.index);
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
