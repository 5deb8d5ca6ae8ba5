// Runs under ThreadSanitizer.
#include "pkg/plugin/completion_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Builds a completion record of the "bundled" source with the fixed source text "manual". The
// recorded time also serves as the update time, so a test that gives only a completion time leaves
// both of those empty.
completionRecordSpec Done(std::string user, std::string guide, std::string completed_at,
                          std::string recorded_at = "") {
  completionRecordSpec r;
  r.user_id = std::move(user);
  r.guide_source = "bundled";
  r.guide_id = std::move(guide);
  r.completed_at = std::move(completed_at);
  // Copied here because the next line moves the same parameter away. With the two lines swapped,
  // this field could receive an emptied text.
  r.recorded_at = recorded_at;
  r.last_updated_at = std::move(recorded_at);
  r.source = "manual";
  return r;
}

// Sets neither a completion time, a recorded time nor a source. The start and update times are
// separate parameters because the attempts are ranked by start time, and the update time counts
// only when there is no start.
completionRecordSpec Partial(std::string user, std::string guide, std::string attempt_started_at,
                             std::string last_updated_at) {
  completionRecordSpec r;
  r.user_id = std::move(user);
  r.guide_source = "bundled";
  r.guide_id = std::move(guide);
  r.attempt_started_at = std::move(attempt_started_at);
  r.last_updated_at = std::move(last_updated_at);
  return r;
}

// Keeps the order of the list, so a comparison with a vector of ids checks the sorting and the
// number of entries in one step.
std::vector<std::string> GuideIds(const std::vector<collatedCompletion>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(c.guide_id);
  return out;
}

TEST(LatestStampTest, FirstTextIsTakenThenOnlyParseableLaterOnes) {
  struct Case {
    const char* name;
    std::vector<const char*> offers;
    // An empty text here stands for "nothing was taken".
    const char* want_raw;
    bool want_parsed;
  };
  // The offset cases need the instants worked out. 12:00+02:00 is 10:00Z, equal to the held stamp,
  // so it is not taken. 11:00+02:00 is 09:00Z, which is earlier although its text sorts after
  // "10:00", so comparing texts would wrongly replace the held one.
  const Case cases[] = {
      {"empty texts are ignored", {"", "", ""}, "", false},
      {"first unparseable is taken", {"soon", ""}, "soon", false},
      {"parseable replaces unparseable",
       {"soon", "2024-01-01T00:00:00Z"},
       "2024-01-01T00:00:00Z",
       true},
      {"unparseable never replaces",
       {"2024-01-01T00:00:00Z", "later"},
       "2024-01-01T00:00:00Z",
       true},
      {"strictly later replaces",
       {"2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z"},
       "2024-01-01T00:00:01Z",
       true},
      {"earlier does not",
       {"2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z"},
       "2024-01-02T00:00:00Z",
       true},
      {"equal instant keeps the first",
       {"2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00"},
       "2024-05-01T10:00:00Z",
       true},
      {"later by instant, not by text",
       {"2024-05-01T10:00:00Z", "2024-05-01T11:00:00+02:00"},
       "2024-05-01T10:00:00Z",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stamp only views the texts offered to it. All the strings are therefore built before the
    // first offer and live until after the checks; adding to this vector between offers could move
    // them and leave `raw` dangling.
    std::vector<std::string> texts(c.offers.begin(), c.offers.end());
    latestStamp s;
    for (const std::string& t : texts) s.offer(t);
    EXPECT_EQ(s.raw, c.want_raw);
    EXPECT_EQ(s.parsed, c.want_parsed);
    // Derived rather than listed per case: empty texts are ignored, so an empty expected text and
    // a stamp without a value are the same outcome.
    EXPECT_EQ(s.has_value, std::string_view(c.want_raw) != "");
  }
}

// One guide gets records whose best values are spread out: the highest percentage, the latest
// completion and the latest recorded time each come from a different record. Taking a whole record
// as the summary would therefore fail.
TEST(CollateTest, CollatesDoneRecordsPerGuide) {
  completionRecordSpec first = Done("u1", "g1", "2024-01-01T10:00:00Z", "2024-01-01T10:00:05Z");
  first.guide_title = "Old title";
  first.completion_percent = 100;
  first.duration_seconds = 60;
  completionRecordSpec latest = Done("u1", "g1", "2024-01-03T10:00:00Z", "2024-01-03T10:00:05Z");
  latest.guide_title = "New title";
  latest.guide_category = "interactive";
  latest.path_id = "path-a";
  latest.source = "objectives";
  // Below the 100 of the first record, so the expected maximum of 100 cannot come from the latest
  // completion.
  latest.completion_percent = 80;
  // The first record lasted 60 seconds. The expected 0 shows that the duration belongs to the
  // latest completion and is not filled in from an older one.
  latest.duration_seconds = 0;
  completionRecordSpec middle = Done("u1", "g1", "2024-01-02T10:00:00Z", "2024-01-02T10:00:05Z");
  // The only done record with a start time. It is a day before the start of the partial attempt,
  // so the partial must win "latestAttemptStartedAt".
  middle.attempt_started_at = "2024-01-02T09:00:00Z";
  // A partial attempt of the same guide, started before the last completion, updated later.
  completionRecordSpec partial =
      Partial("u1", "g1", "2024-01-03T09:00:00Z", "2024-01-04T00:00:00Z");
  completionRecordSpec other_source = Done("u1", "g1", "2024-01-05T00:00:00Z");
  other_source.guide_source = "custom";
  // Has the latest completion time of the input, but no user. It must create no entry under an
  // empty key, which the check for exactly one user below would notice.
  completionRecordSpec no_user = Done("", "g1", "2024-02-01T00:00:00Z");

  // The latest completion stands between two older ones, so neither "first record wins" nor "last
  // record wins" would give the right title, path and source.
  collatedCompletions out =
      collateCompletions({first, latest, middle, partial, other_source, no_user});
  ASSERT_EQ(out.by_user.size(), 1u);
  const std::vector<collatedCompletion>& list = out.by_user.at("u1");
  ASSERT_EQ(list.size(), 2u);
  // The guide of another source is another guide, and its completion is later.
  EXPECT_EQ(list[0].guide_source, "custom");
  EXPECT_EQ(list[0].count, 1);
  collatedCompletion want;
  want.guide_source = "bundled";
  want.guide_id = "g1";
  want.guide_title = "New title";
  want.guide_category = "interactive";
  want.path_id = "path-a";
  // Three done records; the partial attempt of the same guide is not counted.
  want.count = 3;
  want.latest_completed_at = "2024-01-03T10:00:00Z";
  want.latest_source = "objectives";
  want.max_completion_percent = 100;
  want.latest_duration_seconds = 0;
  // `Partial` leaves the recorded time unset, so this value can only have come from its update
  // time.
  want.last_recorded_at = "2024-01-04T00:00:00Z";           // the partial's, the latest of all
  want.latest_attempt_started_at = "2024-01-03T09:00:00Z";  // over done and partial records
  // Compares the whole struct through its defaulted equality, so a field that gets collated by
  // mistake fails here even if no line above names it.
  EXPECT_EQ(list[1], want);
  // The attempt started before the last completion: not in progress.
  EXPECT_TRUE(out.in_progress_by_user.empty());
}

// An index of thousands of users is finished in parts, each freeing its users' groups as it
// goes; it holds what each user's records give collated alone.
TEST(CollateTest, ALargeIndexIsWhatEachUserGivesAlone) {
  std::vector<completionRecordSpec> all;
  std::map<std::string, std::vector<completionRecordSpec>> of_user;
  // Each user's fourth record is an attempt, after the user's completions for half the users.
  for (int i = 0; i < 24'000; ++i) {
    const int u = i % 6000, k = i / 6000;
    const std::string user = fmt::format("user:a-name-long-enough-for-the-heap-{}", u);
    const std::string guide = "guide-with-a-long-identifier-" + std::to_string(k % 2);
    const int day = k < 3 ? 2 + k + u % 5 : (u % 2 == 0 ? 20 : 1);
    const std::string at = fmt::format("2024-03-{:02}T10:00:00Z", day);
    completionRecordSpec r = k == 3 ? Partial(user, guide, at, at) : Done(user, guide, at);
    r.guide_title = "A title long enough to live on the heap " + std::to_string(i);
    of_user[user].push_back(r);
    all.push_back(std::move(r));
  }
  const collatedCompletions out = collateCompletions(all);
  size_t done_users = 0, in_progress_users = 0;
  for (const auto& [user, records] : of_user) {
    const collatedCompletions alone = collateCompletions(records);
    for (const auto& [u, entries] : alone.by_user) EXPECT_EQ(out.by_user.at(u), entries) << u;
    for (const auto& [u, entries] : alone.in_progress_by_user) {
      EXPECT_EQ(out.in_progress_by_user.at(u), entries) << u;
    }
    done_users += alone.by_user.size();
    in_progress_users += alone.in_progress_by_user.size();
  }
  EXPECT_EQ(out.by_user.size(), done_users);
  EXPECT_EQ(out.in_progress_by_user.size(), in_progress_users);
  EXPECT_EQ(in_progress_users, 3000u);
}

// Each case is one user and one guide, and checks two independent outcomes: whether a completion
// entry exists, and which partial attempt, if any, is shown as in progress.
TEST(CollateTest, InProgressEntries) {
  struct Case {
    const char* name;
    std::vector<completionRecordSpec> records;
    bool completion;
    const char* in_progress_updated;  // the chosen partial's lastUpdatedAt, or null for none
  };
  // In the first case the attempts start at 09:00, 11:00 and 10:00. The one from 11:00 is chosen,
  // with its update at 11:10, although the third was updated later, at 12:00. Next to a completion
  // the attempt must be provably later, so an unparseable time on either side hides it; without a
  // completion even an unparseable attempt is shown.
  const Case cases[] = {
      {"partial records only: the latest attempt",
       {Partial("u", "g", "2024-01-01T09:00:00Z", "2024-01-01T09:30:00Z"),
        Partial("u", "g", "2024-01-01T11:00:00Z", "2024-01-01T11:10:00Z"),
        Partial("u", "g", "2024-01-01T10:00:00Z", "2024-01-01T12:00:00Z")},
       false,
       "2024-01-01T11:10:00Z"},
      {"attempt after the completion",
       {Done("u", "g", "2024-01-01T10:00:00Z"),
        Partial("u", "g", "2024-01-01T11:00:00Z", "2024-01-01T11:05:00Z")},
       true,
       "2024-01-01T11:05:00Z"},
      {"attempt before the completion",
       {Partial("u", "g", "2024-01-01T09:00:00Z", "2024-01-01T09:05:00Z"),
        Done("u", "g", "2024-01-01T10:00:00Z")},
       true,
       nullptr},
      {"no start time: the update time counts",
       {Done("u", "g", "2024-01-01T10:00:00Z"), Partial("u", "g", "", "2024-01-01T10:00:01Z")},
       true,
       "2024-01-01T10:00:01Z"},
      {"unparseable attempt next to a completion is not shown",
       {Done("u", "g", "2024-01-01T10:00:00Z"), Partial("u", "g", "x", "y")},
       true,
       nullptr},
      {"unparseable attempt alone is shown", {Partial("u", "g", "x", "y")}, false, "y"},
      {"completion time unparseable: no later attempt can be told",
       {Done("u", "g", "yesterday"), Partial("u", "g", "2024-01-01T11:00:00Z", "z")},
       true,
       nullptr},
      {"a parseable attempt replaces an unparseable one",
       {Partial("u", "g", "x", "first"), Partial("u", "g", "", "2020-01-01T00:00:00Z")},
       false,
       "2020-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collatedCompletions out = collateCompletions(c.records);
    EXPECT_EQ(out.by_user.count("u"), c.completion ? 1u : 0u);
    // The user must be missing from the map, not present with an empty list, because readers take
    // a missing key to mean that there are no entries.
    if (c.in_progress_updated == nullptr) {
      EXPECT_EQ(out.in_progress_by_user.count("u"), 0u);
    } else {
      // An assertion that ends the test on failure, since `at` on the next lines would throw for a
      // missing user.
      ASSERT_EQ(out.in_progress_by_user.count("u"), 1u);
      ASSERT_EQ(out.in_progress_by_user.at("u").size(), 1u);
      EXPECT_EQ(out.in_progress_by_user.at("u")[0].last_updated_at, c.in_progress_updated);
    }
  }
}

TEST(CollateTest, InProgressEntryCopiesThePartialRecord) {
  completionRecordSpec p = Partial("u", "g", "2024-01-01T11:00:00Z", "2024-01-01T11:05:00Z");
  p.guide_title = "Title";
  p.guide_category = "documentation";
  p.path_id = "path";
  p.completion_percent = 40;
  collatedCompletions out = collateCompletions({p});
  // Initialized by position in member order. Most members are strings, so reordering them in the
  // struct would still compile here and silently change what this test expects.
  const inProgressCompletion want{"bundled",
                                  "g",
                                  "Title",
                                  "documentation",
                                  "path",
                                  40,
                                  "2024-01-01T11:05:00Z",
                                  "2024-01-01T11:00:00Z"};
  ASSERT_EQ(out.in_progress_by_user.at("u").size(), 1u);
  EXPECT_EQ(out.in_progress_by_user.at("u")[0], want);
  EXPECT_TRUE(out.by_user.empty());
}

// Checks the ordering twice: through the sorted lists that collation returns, and on the
// comparison function itself, where both argument orders can be tried.
TEST(OrderingTest, CompletionsLatestFirstParseableBeforeNot) {
  const std::vector<completionRecordSpec> records = {
      Done("u", "jan2", "2024-01-02T00:00:00Z"),
      Done("u", "bad", "not a time"),
      Done("u", "jan3", "2024-01-03T00:00:00Z"),
  };
  EXPECT_EQ(GuideIds(collateCompletions(records).by_user.at("u")),
            (std::vector<std::string>{"jan3", "jan2", "bad"}));

  // Equal instants, or two unparseable texts: the larger text first.
  const std::vector<completionRecordSpec> ties = {
      Done("u", "utc", "2024-05-01T10:00:00Z"),
      Done("u", "aa", "aa"),
      Done("u", "plus2", "2024-05-01T12:00:00+02:00"),
      Done("u", "b", "b"),
  };
  // "plus2" and "utc" are both 10:00Z, so the text decides, and "2024-05-01T12..." is bytewise
  // larger than "2024-05-01T10...". The two unparseable texts follow the same rule, "b" before
  // "aa", but come after every parseable one.
  EXPECT_EQ(GuideIds(collateCompletions(ties).by_user.at("u")),
            (std::vector<std::string>{"plus2", "utc", "b", "aa"}));

  // The first two names follow how the texts read, not the instants: `later` is 09:00Z and
  // `earlier` is 09:30Z, so `earlier` has to sort first.
  collatedCompletion later, earlier, bad;
  later.latest_completed_at = "2024-05-01T11:00:00+02:00";  // 09:00Z: earlier by instant
  earlier.latest_completed_at = "2024-05-01T09:30:00Z";
  bad.latest_completed_at = "zzz";
  EXPECT_TRUE(completionEntryLess(earlier, later));
  EXPECT_FALSE(completionEntryLess(later, earlier));
  EXPECT_TRUE(completionEntryLess(later, bad));
  EXPECT_FALSE(completionEntryLess(bad, later));
  // An entry must not be less than itself. The standard sorting algorithms require such a strict
  // ordering and have undefined behaviour without it.
  EXPECT_FALSE(completionEntryLess(bad, bad));
}

TEST(OrderingTest, InProgressLatestFirstThenSourceAndId) {
  auto entry = [](const char* source, const char* id, const char* updated) {
    inProgressCompletion e;
    e.guide_source = source;
    e.guide_id = id;
    e.last_updated_at = updated;
    return e;
  };
  // Each case needs two entries that the ordering tells apart, since the loop expects the swapped
  // call to give the opposite answer. Two equivalent entries would give false both ways and fail.
  struct Case {
    const char* name;
    inProgressCompletion a, b;
    bool a_first;
  };
  // "x" and "y" are both unparseable and so count as a tie that goes to source and id. Had the
  // larger text come first, as it does for completions, the entry with "y" would win.
  const Case cases[] = {
      {"later first", entry("z", "z", "2024-01-02T00:00:00Z"),
       entry("a", "a", "2024-01-01T00:00:00Z"), true},
      {"parseable first", entry("z", "z", "2024-01-01T00:00:00Z"), entry("a", "a", "zzz"), true},
      {"equal instants: source ascending", entry("a", "z", "2024-05-01T10:00:00Z"),
       entry("b", "a", "2024-05-01T12:00:00+02:00"), true},
      {"same source: id ascending", entry("s", "a", "x"), entry("s", "b", "y"), true},
      {"bytewise: upper case before lower", entry("S", "a", "x"), entry("a", "a", "x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inProgressLess(c.a, c.b), c.a_first);
    EXPECT_EQ(inProgressLess(c.b, c.a), !c.a_first);
  }

  // "d" has the latest instant and comes first. "a" and "b" share one instant, so their sources
  // decide, "s1" before "s2", although "b" is read first. "c" has no parseable time and goes last.
  std::vector<completionRecordSpec> records = {
      Partial("u", "b", "", "2024-01-01T00:00:00Z"),
      Partial("u", "c", "", "never"),
      Partial("u", "a", "", "2024-01-01T00:00:00Z"),
      Partial("u", "d", "", "2024-01-02T00:00:00Z"),
  };
  records[0].guide_source = "s2";
  records[2].guide_source = "s1";
  std::vector<std::string> ids;
  // Held in a named object on purpose. Looping directly over a list inside the returned temporary
  // would, before C++23, read it after the temporary is destroyed.
  const collatedCompletions out = collateCompletions(records);
  for (const auto& e : out.in_progress_by_user.at("u")) {
    ids.push_back(e.guide_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));
}

// Compares exact text, so it fixes the order of the keys as well as their presence. Only the
// optional keys disappear at their zero or empty value.
TEST(EncodeTest, KeysInOrderAndLeftOutWhenEmpty) {
  collatedCompletion c;
  c.guide_source = "bundled";
  c.guide_id = "g<1>";
  c.guide_title = "T";
  c.guide_category = "interactive";
  // An empty path is still written as "pathId":"", unlike the three optional members at the end of
  // the object.
  c.path_id = "";
  c.count = 2;
  c.latest_completed_at = "2024-01-01T00:00:00Z";
  c.latest_source = "manual";
  c.max_completion_percent = 100;
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, c);
  EXPECT_EQ(out, R"({"guideSource":"bundled","guideId":"g\u003c1\u003e","guideTitle":"T",)"
                 R"("guideCategory":"interactive","pathId":"","count":2,)"
                 R"("latestCompletedAt":"2024-01-01T00:00:00Z","latestSource":"manual",)"
                 R"("maxCompletionPercent":100})");

  // Sets the three optional members to values that are not empty, so all of them now appear after
  // "maxCompletionPercent", in member order.
  c.latest_duration_seconds = 61;
  c.last_recorded_at = "2024-01-01T00:00:01Z";
  c.latest_attempt_started_at = "2023-12-31T23:59:00Z";
  // Each encoding starts with an emptied text and a writer of its own, so nothing of the previous
  // object can show up in the next comparison.
  out.clear();
  base::JsonWriter w2(&out);
  EncodeJSON(w2, c);
  EXPECT_EQ(out, R"({"guideSource":"bundled","guideId":"g\u003c1\u003e","guideTitle":"T",)"
                 R"("guideCategory":"interactive","pathId":"","count":2,)"
                 R"("latestCompletedAt":"2024-01-01T00:00:00Z","latestSource":"manual",)"
                 R"("maxCompletionPercent":100,"latestDurationSeconds":61,)"
                 R"("lastRecordedAt":"2024-01-01T00:00:01Z",)"
                 R"("latestAttemptStartedAt":"2023-12-31T23:59:00Z"})");

  // Given by position. The zero percentage and the empty update time must still be written, and
  // only the empty start time is left out.
  inProgressCompletion p{"s", "g", "", "", "", 0, "", ""};
  out.clear();
  base::JsonWriter w3(&out);
  EncodeJSON(w3, p);
  EXPECT_EQ(out, R"({"guideSource":"s","guideId":"g","guideTitle":"","guideCategory":"",)"
                 R"("pathId":"","completionPercent":0,"lastUpdatedAt":""})");
  p.attempt_started_at = "2024-01-01T00:00:00Z";
  p.completion_percent = 5;
  out.clear();
  base::JsonWriter w4(&out);
  EncodeJSON(w4, p);
  EXPECT_EQ(out, R"({"guideSource":"s","guideId":"g","guideTitle":"","guideCategory":"",)"
                 R"("pathId":"","completionPercent":5,"lastUpdatedAt":"",)"
                 R"("attemptStartedAt":"2024-01-01T00:00:00Z"})");
}

// A lister over fixed pages ("" is the first page, then "1", "2", ...) that can hold its calls
// until the test releases them (call k proceeds once calls up to k are released) and can fail.
class FakeLister final : public completionRecordLister {
 public:
  using Pages = std::vector<std::vector<completionRecordSpec>>;
  // An empty namespace can be given as no pages or as one empty page: either way the first call
  // returns no records and no continue token.
  explicit FakeLister(Pages pages = {{}})
      : pages_(std::make_shared<const Pages>(std::move(pages))) {}

  base::Result<completionRecordPage> ListPage(const base::Context& ctx, std::string_view ns,
                                              std::string_view token) override {
    std::unique_lock<std::mutex> lock(mu_);
    const int call = ++calls_;
    last_ns_ = std::string(ns);
    contexts_.push_back(ctx);
    // What this call answers is fixed when it arrives.
    const std::shared_ptr<const Pages> pages = pages_;
    const Error fail = fail_;
    const std::function<Error(int)> fail_page = fail_page_;
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    // A held call ends with its Context, as a call over the network does.
    if (!ctx.Wait(lock, cv_, [&] { return !held_ || call <= released_; })) return ctx.Err();
    lock.unlock();
    const size_t i = token.empty() ? 0 : std::stoul(std::string(token));
    if (!fail.ok()) return fail;
    if (fail_page) {
      if (Error e = fail_page(static_cast<int>(i)); !e.ok()) return e;
    }
    completionRecordPage page;
    if (i < pages->size()) page.records = (*pages)[i];
    if (i + 1 < pages->size()) page.continue_token = std::to_string(i + 1);
    return page;
  }

  void SetPages(Pages pages) {
    std::lock_guard<std::mutex> lock(mu_);
    pages_ = std::make_shared<const Pages>(std::move(pages));
  }
  void FailWith(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(e);
  }
  void FailPage(std::function<Error(int)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_page_ = std::move(f);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void ReleaseThrough(int call) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = call;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Bounded only so that a broken cache fails the test instead of hanging it.
  void WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_ >= n; })) << "calls: " << calls_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  base::Context context(int i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_.at(i);
  }
  // The threads that made the calls, in order.
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;            // waits on mu_
  std::shared_ptr<const Pages> pages_;    // guarded by mu_
  Error fail_;                            // guarded by mu_
  std::function<Error(int)> fail_page_;   // guarded by mu_
  bool held_ = false;                     // guarded by mu_
  int released_ = 0;                      // guarded by mu_
  int calls_ = 0;                         // guarded by mu_
  std::string last_ns_;                   // guarded by mu_
  std::vector<base::Context> contexts_;   // guarded by mu_
  std::vector<std::thread::id> threads_;  // guarded by mu_
};

// Waits until `n` callers wait for the namespace's build; bounded only so that a broken cache
// fails the test instead of hanging it.
void WaitForWaiters(const completionIndexCache& cache, std::string_view ns, int n) {
  // Uses the real steady clock, because the fake clock of the cache tests moves only when a test
  // advances it and could never end this loop.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Polls, since the cache offers only the current number of waiters and no way to be notified of
  // a change.
  while (cache.Waiting(ns) < n) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "waiters: " << cache.Waiting(ns) << ", want " << n;
      return;
    }
    std::this_thread::yield();
  }
}

// Records user-<i> completing guide g<i>, `n` of them.
std::vector<completionRecordSpec> Records(int n, int offset = 0) {
  std::vector<completionRecordSpec> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Every record has the same guide "g", and only the user differs. With `offset` set to the
    // number of records made so far, successive pages continue the numbering: `Records(2, 4)`
    // gives user-4 and user-5.
    out.push_back(Done("user-" + std::to_string(offset + i), "g", "2024-01-01T00:00:00Z"));
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Lines that contain every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    // Looks for each part as plain text anywhere in the line, so the order of the logged fields
    // does not matter.
    int n = 0;
    for (const std::string& line : sink_->Lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // Declared before the logger, which is built from it. Members are initialized in declaration
  // order, so swapping the two would pass an uninitialized pointer.
  std::shared_ptr<sdk::log::MemorySink> sink_ = std::make_shared<sdk::log::MemorySink>();
  sdk::log::Logger logger_{sink_};
};

using DrainTest = LogTest;

TEST_F(DrainTest, BudgetIsTestedAfterWholePages) {
  struct Case {
    const char* name;
    std::vector<int> page_sizes;
    int64_t budget;
    size_t want_records;
    int want_pages;
    bool truncated;
  };
  std::vector<int> hundred_full(100, 500);
  std::vector<int> truncating = hundred_full;
  truncating.push_back(400);  // 50400 records over 101 pages
  std::vector<int> under = std::vector<int>(100, 497);
  under.push_back(500);  // 49700 after page 100, then the last page: 50200
  // The first case reaches 100 × 500 = 50,000 with a page left, so it stops and warns. The second
  // has 100 × 497 = 49,700 after page 100, reads the last page and ends at 50,200 without a
  // warning. With pages of 3 and a budget of 4, 3 is still below, and 6 stops the drain at page 2.
  const Case cases[] = {
      {"page 100 reaches the budget with more to come", truncating, 50'000, 50'000, 100, true},
      {"under the budget after page 100, page 101 last", under, 50'000, 50'200, 101, false},
      {"the last page reaches the budget exactly", hundred_full, 50'000, 50'000, 100, false},
      {"a small budget passes by less than one page", {3, 3, 3}, 4, 6, 2, true},
      {"budget 0 means none", truncating, 0, 50'400, 101, false},
      {"a negative budget means none", {2, 2, 2}, -1, 6, 3, false},
      {"empty namespace", {0}, 50'000, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    std::vector<std::vector<completionRecordSpec>> pages;
    int n = 0;
    for (int size : c.page_sizes) {
      // The running total as offset numbers the users without gaps over all pages, which lets the
      // last user id below prove that the records were kept in order and none was skipped.
      pages.push_back(Records(size, n));
      n += size;
    }
    FakeLister lister(std::move(pages));
    completionDrain d =
        drainCompletionRecords(base::Context(), "stacks-1", lister, c.budget, logger_);
    // Stopping at the budget is not an error, so this holds for the truncated cases too.
    ASSERT_TRUE(d.err.ok()) << d.err.Message();
    EXPECT_EQ(d.records.size(), c.want_records);
    EXPECT_EQ(d.pages, c.want_pages);
    // No page may be requested beyond the one that ended the drain.
    EXPECT_EQ(lister.calls(), c.want_pages);
    if (!d.records.empty()) {
      EXPECT_EQ(d.records.back().user_id, "user-" + std::to_string(c.want_records - 1));
    }
    // The comma after the budget keeps a budget of 4 from also matching a longer number that
    // starts with 4.
    EXPECT_EQ(
        Count({"completion records LIST truncated at aggregate budget", R"("@level":"warn")",
               R"("namespace":"stacks-1")", "\"maxTotalRecords\":" + std::to_string(c.budget) + ",",
               "\"pages\":" + std::to_string(c.want_pages)}),
        c.truncated ? 1 : 0);
  }
}

TEST_F(DrainTest, AFailedPageDropsWhatWasRead) {
  FakeLister lister({Records(2), Records(2, 2), Records(2, 4)});
  const Error boom = AppPlatformUpstreamError(500, "", "app platform list completionrecords: 500");
  // Page 2 is the third page, so four records have been read by then. They are dropped, while the
  // page count below still reports the two pages that were read.
  lister.FailPage([&](int page) { return page == 2 ? boom : Error(); });
  completionDrain d = drainCompletionRecords(base::Context(), "ns", lister, 0, logger_);
  EXPECT_TRUE(base::Is(d.err, boom));
  EXPECT_TRUE(d.records.empty());
  EXPECT_EQ(d.pages, 2);
}

// A drain that keeps some records copies each of them whole, every member, in listing order
// across pages; the pages it read them from are gone by then.
TEST_F(DrainTest, KeptRecordsAreWholeCopiesInListingOrder) {
  std::vector<std::vector<completionRecordSpec>> pages;
  std::vector<completionRecordSpec> want;
  for (int p = 0; p < 3; ++p) {
    pages.push_back(Records(4, p * 4));
    for (size_t i = 0; i < pages.back().size(); ++i) {
      completionRecordSpec& r = pages.back()[i];
      r.user_id = i % 2 == 0 ? "a-user-identifier-too-long-for-a-short-string" : "another";
      r.user_login = "login-" + std::to_string(p);
      r.user_display_name = "A display name of page " + std::to_string(p);
      r.guide_source = "bundled";
      r.guide_title = "A guide title long enough to live on the heap " + std::to_string(i);
      r.guide_category = "learning-journey";
      r.path_id = "path-" + std::to_string(p);
      r.source = "sidebar";
      r.recorded_at = "2024-01-02T00:00:00.123456789Z";
      r.completion_percent = 60 + static_cast<int64_t>(i);
      r.duration_seconds = 1000 * static_cast<int64_t>(p) + static_cast<int64_t>(i);
      r.last_updated_at = "2024-01-03T00:00:00Z";
      r.attempt_started_at = "2024-01-01T23:59:59+01:00";
      if (i % 2 == 0) want.push_back(r);
    }
  }
  FakeLister lister(std::move(pages));
  completionDrain d = drainCompletionRecords(
      base::Context(), "ns", lister, 0, logger_, [](const completionRecordRef& r) {
        return r.user_id == "a-user-identifier-too-long-for-a-short-string";
      });
  ASSERT_TRUE(d.err.ok()) << d.err.Message();
  EXPECT_EQ(d.pages, 3);
  EXPECT_EQ(d.records, want);
}

// The build collates each page as it is read; what it gives must not depend on where the pages
// end. Choices span page boundaries, and the texts are too long to be stored inline.
TEST_F(DrainTest, ABuildCollatesPagesAsTheRecordsReadAtOnce) {
  const std::string long_user = "user:an-identifier-too-long-for-a-short-string";
  std::vector<completionRecordSpec> all;
  for (int i = 0; i < 40; ++i) {
    // Every record's time is its own, so that both orders are fully defined.
    const std::string day =
        fmt::format("2024-01-{:02}T{:02}:00:00.123456Z", 1 + (i * 5) % 28, i % 24);
    completionRecordSpec r = i % 3 == 0 ? Partial(long_user, "g" + std::to_string(i % 4), day, day)
                                        : Done(long_user, "g" + std::to_string(i % 4), day, day);
    // The title and path differ in every record, so picking the wrong record of a group changes
    // the result even where the counts still agree.
    r.guide_title = "A guide title long enough to live on the heap " + std::to_string(i);
    r.path_id = "a-learning-path-identifier-" + std::to_string(i);
    // Every fifth update time is unparseable, so choices between parseable and unparseable stamps
    // also fall across page boundaries.
    r.last_updated_at = i % 5 == 0 ? "not a time, and long enough" : day;
    r.attempt_started_at = day;
    // Moves records 0, 7, 14, 21, 28 and 35 to "u0" and "u1" in turn, so the groups of several
    // users are interleaved over the pages.
    if (i % 7 == 0) r.user_id = "u" + std::to_string(i % 2);
    all.push_back(std::move(r));
  }
  // Collating all records in one call is the reference that each way of paging is measured
  // against.
  const collatedCompletions want = collateCompletions(all);
  for (size_t per_page : {size_t{1}, size_t{3}, size_t{40}}) {
    SCOPED_TRACE(per_page);
    FakeLister::Pages pages;
    for (size_t i = 0; i < all.size(); i += per_page) {
      // The end is capped because the last page may be short: with three per page, the page
      // starting at 39 holds one record.
      pages.emplace_back(all.begin() + static_cast<ptrdiff_t>(i),
                         all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), i + per_page)));
    }
    FakeLister lister(std::move(pages));
    completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
    ASSERT_NE(build.index, nullptr);
    // Rounds the division up: 40 records at three per page give (40 + 2) / 3 = 14 pages.
    EXPECT_EQ(build.pages, static_cast<int>((all.size() + per_page - 1) / per_page));
    EXPECT_EQ(build.index->by_user, want.by_user);
    EXPECT_EQ(build.index->in_progress_by_user, want.in_progress_by_user);
  }
}

// The build reads each page after the first on a thread of its own while it collates the one
// before; it stops, fails and counts exactly as a drain of one page at a time, and never asks
// for a page past one where the drain stops.
TEST_F(DrainTest, ABuildReadsAheadButStopsWhereTheDrainStops) {
  const Error boom = AppPlatformUpstreamError(500, "", "app platform list completionrecords: 500");
  std::vector<int> truncating(100, 500);
  truncating.push_back(400);
  struct Case {
    const char* name;
    std::vector<int> page_sizes;
    int fail_page;  // -1: none
    int want_pages;
    int want_calls;
    size_t want_users;  // with an index
    bool truncated;
  };
  const Case cases[] = {
      {"one page starts no thread", {3}, -1, 1, 1, 3, false},
      {"every page, in order", {2, 2, 2, 2}, -1, 4, 4, 8, false},
      {"the budget reached on page 100: page 101 never asked for", truncating, -1, 100, 100, 50'000,
       true},
      {"the first page read ahead fails", {2, 2, 2}, 1, 1, 2, 0, false},
      {"a later page fails", {2, 2, 2, 2}, 2, 2, 3, 0, false},
      {"the last page fails", {2, 2, 2}, 2, 2, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    FakeLister::Pages pages;
    int n = 0;
    for (int size : c.page_sizes) {
      pages.push_back(Records(size, n));
      n += size;
    }
    FakeLister lister(std::move(pages));
    lister.FailPage([&](int page) { return page == c.fail_page ? boom : Error(); });
    completionIndexBuild build = buildCompletionIndex(base::Context(), "stacks-1", lister, logger_);
    EXPECT_EQ(build.pages, c.want_pages);
    EXPECT_EQ(lister.calls(), c.want_calls);
    if (c.fail_page >= 0) {
      EXPECT_TRUE(base::Is(build.err, boom)) << build.err.Message();
      EXPECT_EQ(build.index, nullptr);  // what was read is dropped
    } else {
      ASSERT_TRUE(build.err.ok()) << build.err.Message();
      ASSERT_NE(build.index, nullptr);
      EXPECT_EQ(build.index->by_user.size(), c.want_users);
      // The last record collated is the last one listed before the stop.
      EXPECT_NE(build.index->CompletionsOf("user-" + std::to_string(c.want_users - 1)), nullptr);
      EXPECT_EQ(build.index->CompletionsOf("user-" + std::to_string(c.want_users)), nullptr);
    }
    const std::vector<std::thread::id> threads = lister.threads();
    ASSERT_EQ(threads.size(), static_cast<size_t>(c.want_calls));
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    for (size_t i = 1; i < threads.size(); ++i) {
      EXPECT_NE(threads[i], std::this_thread::get_id()) << "page " << i << " not read ahead";
    }
    EXPECT_EQ(Count({"completion records LIST truncated at aggregate budget", "\"pages\":100"}),
              c.truncated ? 1 : 0);
  }
}

// A listing that hands back a token already sent stops the build with that error, before it
// asks for the page again.
TEST_F(DrainTest, ABuildStopsOnARepeatedContinueToken) {
  class RepeatingLister final : public completionRecordLister {
   public:
    base::Result<completionRecordPage> ListPage(const base::Context&, std::string_view,
                                                std::string_view token) override {
      calls.fetch_add(1);
      completionRecordPage page;
      page.records = Records(1, token.empty() ? 0 : 1);
      page.continue_token = "again";
      return page;
    }
    std::atomic<int> calls{0};
  };
  RepeatingLister lister;
  completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
  EXPECT_TRUE(base::Is(build.err, ErrRepeatedCompletionContinueToken())) << build.err.Message();
  EXPECT_EQ(build.index, nullptr);
  EXPECT_EQ(build.pages, 2);
  EXPECT_EQ(lister.calls.load(), 2);
}

// Cancelling the build while the page after the one being collated is in flight ends that read
// with the cancellation, and the build drops everything it had read.
TEST_F(DrainTest, ACancelledBuildEndsThePageReadAhead) {
  FakeLister lister({Records(2), Records(2, 2), Records(2, 4)});
  lister.Hold();
  lister.ReleaseThrough(1);  // the first page answers; the page read ahead waits
  base::CancelFunc cancel;
  const base::Context ctx = base::Context().WithCancel(&cancel);
  completionIndexBuild build;
  std::thread builder([&] { build = buildCompletionIndex(ctx, "ns", lister, logger_); });
  lister.WaitForCalls(2);
  cancel();
  builder.join();
  EXPECT_TRUE(base::Is(build.err, base::Code::kCanceled)) << build.err.Message();
  EXPECT_EQ(build.index, nullptr);
  EXPECT_EQ(build.pages, 1);
  EXPECT_EQ(lister.calls(), 2);
}

// The page read ahead ends with the build, however the build ends: when the build returns (or
// throws), every thread that read a page for it has exited. What the lister throws on that
// thread reaches the build's caller, as it would from a drain on one thread.
TEST_F(DrainTest, NoPageReaderOutlivesTheBuild) {
  // Counts the exits of the threads that read pages other than the caller's.
  class ExitCountingLister final : public completionRecordLister {
   public:
    explicit ExitCountingLister(int bad_page, bool throws) : bad_page_(bad_page), throws_(throws) {}
    base::Result<completionRecordPage> ListPage(const base::Context&, std::string_view,
                                                std::string_view token) override {
      struct exitMark {
        std::atomic<int>* exits = nullptr;
        ~exitMark() {
          if (exits != nullptr) exits->fetch_add(1);
        }
      };
      thread_local exitMark mark;
      if (std::this_thread::get_id() != caller_) mark.exits = &exits;
      const int i = token.empty() ? 0 : std::stoi(std::string(token));
      if (i == bad_page_) {
        if (throws_) throw std::runtime_error("lister broke");
        return Error::New(base::Code::kUnavailable, "page failed");
      }
      completionRecordPage page;
      page.records = Records(2, 2 * i);
      if (i < 3) page.continue_token = std::to_string(i + 1);
      return page;
    }
    const std::thread::id caller_ = std::this_thread::get_id();
    std::atomic<int> exits{0};

   private:
    const int bad_page_;
    const bool throws_;
  };
  struct Case {
    const char* name;
    int bad_page;  // -1: none
    bool throws;
  };
  const Case cases[] = {
      {"every page read", -1, false},
      {"a page read ahead fails", 2, false},
      {"the lister throws on a page read ahead", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitCountingLister lister(c.bad_page, c.throws);
    if (c.throws) {
      EXPECT_THROW(buildCompletionIndex(base::Context(), "ns", lister, logger_),
                   std::runtime_error);
    } else {
      completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
      EXPECT_EQ(build.err.ok(), c.bad_page < 0) << build.err.Message();
    }
    EXPECT_EQ(lister.exits.load(), 1);
  }
}

// A lister that splits its reads: each page's bytes name the page and show the token
// `shown(page)` (by default the right one), and its decode gives the page's records with the
// right token. A fetch at a token that names no page never answers: it ends only with its
// Context.
class AheadLister final : public completionRecordLister {
 public:
  explicit AheadLister(FakeLister::Pages pages) : pages_(std::move(pages)) {}

  std::function<std::string(int page)> shown;
  std::function<Error(int page)> fail;  // the decode's outcome
  std::string slow_token;               // its first fetch answers only once its Context has ended
  bool overlap = false;  // each page's decode waits for the fetch at the token its bytes show
  // Each fetch shows its first bytes, up to the token, and the rest only once the fetch at that
  // token has begun.
  bool stream = false;

  base::Result<completionRecordPage> ListPage(const base::Context&, std::string_view,
                                              std::string_view) override {
    return Error::New("split reads only");
  }
  bool SplitsPageReads() const override { return true; }
  base::Result<std::string> FetchPageBody(
      const base::Context& ctx, std::string_view, std::string_view token,
      const std::function<void(std::string_view)>& progress) override {
    std::unique_lock<std::mutex> lock(mu_);
    tokens_.emplace_back(token);
    cv_.notify_all();
    const int i = PageOf(token);
    if (!slow_token.empty() && token == slow_token) {
      slow_token.clear();
      ctx.Wait(
          lock, cv_, [] { return false; }, std::chrono::steady_clock::now() + 10s);
      if (ctx.Done()) ++cancelled_;
    } else if (i < 0) {
      // Bounded only so that a reader that never drops the fetch fails instead of hanging.
      ctx.Wait(
          lock, cv_, [] { return false; }, std::chrono::steady_clock::now() + 10s);
      if (!ctx.Done()) return Error::New("a fetch on a wrong guess was never cancelled");
      ++cancelled_;
      return ctx.Err();
    }
    lock.unlock();
    const std::string guess = shown ? shown(i) : Next(i);
    std::string body =
        fmt::format(R"({{"page":{},"metadata":{{"continue":"{}"}},"items":[]}})", i, guess);
    if (stream && progress && !guess.empty()) {
      progress(std::string_view(body).substr(0, body.find(guess) + guess.size() + 1));
      lock.lock();
      EXPECT_TRUE(cv_.wait_for(
          lock, 10s,
          [&] { return std::find(tokens_.begin(), tokens_.end(), guess) != tokens_.end(); }))
          << "page " << i << " arrived whole before the fetch at \"" << guess << "\" began";
      lock.unlock();
    }
    if (progress) progress(body);
    return body;
  }
  base::Result<completionRecordPageView> DecodePageBody(std::string_view,
                                                        std::string& body) override {
    const int i = std::stoi(body.substr(std::string_view(R"({"page":)").size()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++decodes_;
    }
    if (fail) {
      if (Error e = fail(i); !e.ok()) return e;
    }
    const std::string next = Next(i);
    const std::string guess = shown ? shown(i) : next;
    if (overlap && !guess.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      EXPECT_TRUE(cv_.wait_for(
          lock, 10s,
          [&] { return std::find(tokens_.begin(), tokens_.end(), guess) != tokens_.end(); }))
          << "no fetch at \"" << guess << "\" while page " << i << " decoded";
    }
    completionRecordPage page;
    page.records = pages_[i];
    page.continue_token = next;
    return completionRecordPageView::CopyOf(page);
  }

  // The tokens of the fetches, in the order they began.
  std::vector<std::string> tokens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }
  int cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  int decodes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return decodes_;
  }

 private:
  std::string Next(int i) const {
    return i + 1 < static_cast<int>(pages_.size()) ? std::to_string(i + 1) : "";
  }
  int PageOf(std::string_view token) const {
    if (token.empty()) return 0;
    for (size_t i = 1; i < pages_.size(); ++i) {
      if (token == std::to_string(i)) return static_cast<int>(i);
    }
    return -1;
  }
  const FakeLister::Pages pages_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // waits on mu_
  std::vector<std::string> tokens_;  // guarded by mu_
  int cancelled_ = 0;                // guarded by mu_
  int decodes_ = 0;                  // guarded by mu_
};

// Pages of `per_page` records, `n` pages, every record its own user.
FakeLister::Pages PagesOf(int n, int per_page) {
  FakeLister::Pages pages;
  for (int i = 0; i < n; ++i) pages.push_back(Records(per_page, i * per_page));
  return pages;
}

// Each page after the first is fetched as soon as the page before has arrived, while that one is
// still being decoded, and as soon as the page before shows its token, while the rest of it
// still arrives; the index is the one the records give read one page at a time.
TEST_F(DrainTest, GuessedPagesOverlapThePageBefore) {
  const FakeLister::Pages pages = PagesOf(5, 2);
  std::vector<completionRecordSpec> all;
  for (const auto& page : pages) all.insert(all.end(), page.begin(), page.end());
  const collatedCompletions want = collateCompletions(all);
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "while the page before arrives" : "while it is decoded");
    AheadLister lister(pages);
    lister.overlap = !streaming;
    lister.stream = streaming;
    completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
    ASSERT_TRUE(build.err.ok()) << build.err.Message();
    EXPECT_EQ(build.pages, 5);
    EXPECT_EQ(lister.tokens(), (std::vector<std::string>{"", "1", "2", "3", "4"}));
    EXPECT_EQ(build.index->by_user, want.by_user);
  }
}

// The decoded token decides: a page asked for on a wrong guess, or after a page that ends the
// listing, is cancelled and dropped, and the listing goes on (or ends) as the pages say.
TEST_F(DrainTest, APageStartedOnAWrongGuessIsCancelledAndDropped) {
  const Error boom = Error::New(base::Code::kUnavailable, "page 1 failed");
  struct Case {
    const char* name;
    std::map<int, std::string> shown;  // tokens shown other than the right ones
    int fail_page;                     // -1: none
    std::vector<std::string> want_tokens;
    std::string slow_token = "";
  };
  const Case cases[] = {
      {"a wrong token", {{1, "bogus"}}, -1, {"", "1", "bogus", "2"}},
      {"a token on the last page", {{2, "9"}}, -1, {"", "1", "2", "9"}},
      {"a page that fails to decode after its bytes arrived",
       {{1, "bogus"}},
       1,
       {"", "1", "bogus"}},
      // The page fetched on the wrong guess arrives after the drop: it is never decoded.
      {"a wrong guess whose fetch answers anyway", {{0, "2"}}, -1, {"", "2", "1", "2"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AheadLister lister(PagesOf(3, 2));
    lister.shown = [&](int page) {
      auto it = c.shown.find(page);
      return it != c.shown.end() ? it->second : (page < 2 ? std::to_string(page + 1) : "");
    };
    lister.fail = [&](int page) { return page == c.fail_page ? boom : Error(); };
    lister.slow_token = c.slow_token;
    lister.overlap = !c.slow_token.empty();  // the drop comes while that fetch runs
    completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
    // The dropped read has ended, cancelled, by the time the build returns.
    EXPECT_EQ(lister.cancelled(), 1);
    EXPECT_EQ(lister.tokens(), c.want_tokens);
    // Only the pages of the listing are decoded, up to one that fails.
    EXPECT_EQ(lister.decodes(), c.fail_page < 0 ? 3 : c.fail_page + 1);
    if (c.fail_page >= 0) {
      EXPECT_TRUE(base::Is(build.err, boom)) << build.err.Message();
      EXPECT_EQ(build.index, nullptr);
    } else {
      ASSERT_TRUE(build.err.ok()) << build.err.Message();
      EXPECT_EQ(build.pages, 3);
      EXPECT_EQ(build.index->by_user.size(), 6u);
    }
  }
}

// A listing of full pages ends at the budget after page 100, and no page 101 is guessed.
TEST_F(DrainTest, NoPageIsGuessedPastTheBudget) {
  AheadLister lister(PagesOf(102, 500));
  completionIndexBuild build = buildCompletionIndex(base::Context(), "ns", lister, logger_);
  ASSERT_TRUE(build.err.ok()) << build.err.Message();
  EXPECT_EQ(build.pages, 100);
  EXPECT_EQ(lister.tokens().size(), 100u);
  EXPECT_EQ(Count({"completion records LIST truncated at aggregate budget", "\"pages\":100"}), 1);
}

constexpr char kNs[] = "stacks-7";

Error Upstream(int status) {
  // Wrapped in another error, so the cache has to find the status inside the chain and not only on
  // the outermost error.
  return base::Errorf("app platform list: {}",
                      AppPlatformUpstreamError(status, "", fmt::format("status {}", status)));
}

class CacheTest : public LogTest {
 protected:
  completionIndexResult Read(bool force = false) {
    return cache_.Get(base::Context(), kNs, lister_, force, logger_);
  }

  base::FakeClock clock_{base::SystemTime{} + 480'000h};  // Advance(-d) steps the wall only
  // Built from the clock above, which must therefore be declared first. Each test gets a new
  // cache, so its counters start at zero.
  completionIndexCache cache_{clock_};
  FakeLister lister_{{Records(3)}};
};

// Follows one namespace through a cold read, a hit, a rebuild by age and a rebuild after a write,
// and checks the counters over all of it at the end.
TEST_F(CacheTest, ColdFreshAgedAndStale) {
  completionIndexResult cold = Read();
  ASSERT_TRUE(cold.err.ok());
  ASSERT_NE(cold.index, nullptr);
  EXPECT_EQ(cold.index->by_user.size(), 3u);
  EXPECT_EQ(cold.index->as_of, clock_.Now());
  EXPECT_EQ(lister_.calls(), 1);
  // The log line already shows one miss, so the miss is counted before the refresh is reported.
  EXPECT_EQ(Count({"completion index refreshed", R"("@level":"debug")", R"("namespace":"stacks-7")",
                   R"("pages":1)", R"("users":3)", R"("hits":0)", R"("misses":1)",
                   R"("staleServes":0)", R"("refreshFailures":0)"}),
            1);

  // Fresh: the same index, no host call, even when the wall clock jumps back.
  clock_.Advance(4min + 59s);
  // Sets back only the wall clock. The age by the steady clock stays at 4 min 59 s, so the read
  // below must still be a hit.
  clock_.Advance(-2h);
  completionIndexResult fresh = Read();
  EXPECT_EQ(fresh.index, cold.index);
  EXPECT_EQ(lister_.calls(), 1);
  EXPECT_EQ(cache_.AgeMs(*fresh.index), (4min + 59s) / 1ms);

  // Aged by the monotonic clock, whatever the wall clock says.
  clock_.Advance(1s);
  // The second added above brings the steady age to exactly 5 minutes, which is no longer fresh.
  // The wall clock going back must not hide that.
  clock_.Advance(-3h);
  completionIndexResult aged = Read();
  EXPECT_NE(aged.index, cold.index);
  EXPECT_EQ(lister_.calls(), 2);
  EXPECT_EQ(cache_.AgeMs(*aged.index), 0);

  // Stale after a write: rebuilt at once.
  clock_.Advance(1s);
  lister_.SetPages({Records(4)});
  cache_.Invalidate(kNs);
  completionIndexResult stale = Read();
  EXPECT_EQ(lister_.calls(), 3);
  EXPECT_EQ(stale.index->by_user.size(), 4u);
  EXPECT_EQ(Read().index, stale.index);
  // The hits are the read at 4 min 59 s and the repeated read just above. The misses are the cold,
  // the aged and the stale read, and each of them led to a refresh.
  EXPECT_EQ(cache_.Stats(kNs), (completionCacheStats{.hits = 2, .misses = 3, .refreshes = 3}));
  // The other namespace has its own entry.
  EXPECT_EQ(cache_.Stats("other"), completionCacheStats{});
}

TEST_F(CacheTest, RememberedFailureWithAPreviousIndex) {
  completionIndexPtr built = Read().index;
  clock_.Advance(5min);
  lister_.FailWith(Upstream(503));

  // The refresh fails: the old index comes back with the error.
  completionIndexResult failed = Read();
  EXPECT_EQ(failed.index, built);
  EXPECT_EQ(classifyGuideProxyError(failed.err).upstream_status, 503);
  EXPECT_EQ(lister_.calls(), 2);
  EXPECT_EQ(
      Count({"completion index refresh failed", R"("@level":"info")", R"("namespace":"stacks-7")",
             R"("reason":"http-error")", R"("namespaceGlobal":true)", R"("servingStale":true)",
             R"("refreshFailures":1)"}),
      1);

  // Within 30 s: the old index, no error, no host call.
  clock_.Advance(29s);
  completionIndexResult remembered = Read();
  EXPECT_EQ(remembered.index, built);
  EXPECT_TRUE(remembered.err.ok());
  EXPECT_EQ(lister_.calls(), 2);
  // One for the fallback served together with the error, and one for the read answered from the
  // remembered failure.
  EXPECT_EQ(cache_.Stats(kNs).staleServes, 2);

  // After 30 s the host is asked again; it recovered.
  clock_.Advance(1s);
  // By now 30 seconds have passed since the failure, so the next read goes to the host.
  lister_.FailWith(Error());
  completionIndexResult recovered = Read();
  EXPECT_TRUE(recovered.err.ok());
  EXPECT_NE(recovered.index, built);
  EXPECT_EQ(lister_.calls(), 3);
  // The failure still counts as known after its 30 seconds, until a build succeeds. That is why
  // the recovery is logged here.
  EXPECT_EQ(Count({"completion index recovered", R"("namespace":"stacks-7")"}), 1);
  // All four reads are misses, including the one that never contacted the host, because an expired
  // index served as a fallback is no hit.
  EXPECT_EQ(cache_.Stats(kNs),
            (completionCacheStats{
                .hits = 0, .misses = 4, .staleServes = 2, .refreshes = 2, .refreshFailures = 1}));
}

TEST_F(CacheTest, RememberedFailureWithoutAnIndexAndAWriteClearsIt) {
  const Error timeout = base::Errorf("app platform list: {}", base::ContextDeadlineExceeded());
  lister_.FailWith(timeout);
  completionIndexResult cold = Read();
  EXPECT_EQ(cold.index, nullptr);
  EXPECT_TRUE(base::Is(cold.err, timeout));
  EXPECT_EQ(Count({"completion index refresh failed", R"("reason":"timeout")",
                   R"("servingStale":false)"}),
            1);

  clock_.Advance(10s);
  completionIndexResult again = Read();
  EXPECT_EQ(again.index, nullptr);
  // Without an index to fall back on, the remembered error itself is the answer, still without a
  // host call.
  EXPECT_TRUE(base::Is(again.err, timeout));
  EXPECT_EQ(lister_.calls(), 1);

  // A write clears the memory: the next read builds.
  lister_.FailWith(Error());
  // Drops the remembered failure. Without this the next read would still get the timeout, since
  // only 10 of the 30 seconds have passed.
  cache_.Invalidate(kNs);
  completionIndexResult built = Read();
  EXPECT_TRUE(built.err.ok());
  ASSERT_NE(built.index, nullptr);
  EXPECT_EQ(lister_.calls(), 2);
  // Nothing was remembered any more, so nothing "recovered".
  EXPECT_EQ(Count({"completion index recovered"}), 0);
}

TEST_F(CacheTest, CallerSpecificFailuresAreNotRemembered) {
  struct Case {
    const char* name;
    Error err;
    const char* reason;
  };
  const Case cases[] = {
      {"401", Upstream(401), "http-error"},
      {"403", Upstream(403), "http-error"},
      {"token exchange",
       base::Errorf("app platform list: {}",
                    auth::TokenExchangeError(Error::New("exchange refused"))),
       "token-exchange-failed"},
      {"malformed page", GuideProxyFailure("invalid-json", 200, Error::New("decode")),
       "invalid-json"},
  };
  // The cases share one cache and none of them builds an index. A failure remembered by mistake
  // would thus also answer the first read of the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    const int before = lister_.calls();
    lister_.FailWith(c.err);
    completionIndexResult first = Read();
    EXPECT_TRUE(base::Is(first.err, c.err));
    EXPECT_EQ(Count({"completion index refresh failed", std::string("\"reason\":\"") + c.reason,
                     R"("namespaceGlobal":false)"}),
              1);
    // Nothing remembered: the next read asks the host again.
    Read();
    // Both reads must have reached the host, since one caller's rejected credentials say nothing
    // about the next caller's.
    EXPECT_EQ(lister_.calls(), before + 2);
  }
}

TEST_F(CacheTest, ForcedRefresh) {
  completionIndexPtr built = Read().index;
  clock_.Advance(1s);
  completionIndexPtr forced = Read(true).index;
  EXPECT_NE(forced, built);
  EXPECT_EQ(lister_.calls(), 2);

  // A second forced read 10 s later is a normal read: a hit.
  clock_.Advance(10s);
  // Only 10 s after the honoured forced read, so `force` is ignored and the fresh index is
  // returned.
  EXPECT_EQ(Read(true).index, forced);
  EXPECT_EQ(lister_.calls(), 2);
  // 29 s after the honoured one it still is.
  clock_.Advance(19s);
  // The gap runs from the last honoured forced read, not from the ignored one: 10 s + 19 s = 29 s,
  // still below 30 s.
  EXPECT_EQ(Read(true).index, forced);
  EXPECT_EQ(lister_.calls(), 2);

  // A remembered failure holds back normal reads but not a forced one.
  clock_.Advance(5min);
  lister_.FailWith(Upstream(502));
  // More than 5 minutes after the last build the index has expired, so this normal read asks the
  // host and its failure is remembered.
  EXPECT_FALSE(Read().err.ok());
  EXPECT_EQ(lister_.calls(), 3);
  clock_.Advance(5s);
  EXPECT_TRUE(Read().err.ok());  // remembered: the old index without error, no host call
  EXPECT_EQ(lister_.calls(), 3);
  lister_.FailWith(Error());
  // Honoured because the last forced build is more than 5 minutes back. It goes to the host
  // although the failure is only 5 s old.
  completionIndexResult rebuilt = Read(true);
  EXPECT_TRUE(rebuilt.err.ok());
  EXPECT_NE(rebuilt.index, forced);
  EXPECT_EQ(lister_.calls(), 4);
  EXPECT_EQ(Count({"completion index recovered"}), 1);
}

TEST_F(CacheTest, TheBuildKeepsValuesButNotTheCallersCancellation) {
  struct Tenant {
    std::string id;
  };
  base::CancelFunc cancel;
  base::Context caller =
      base::Context().WithValue(Tenant{"t-1"}).WithTimeout(2s).WithCancel(&cancel);
  // Cancelled before the call even starts. The caller that runs the build still finishes it,
  // because other callers may come to depend on the result.
  cancel();
  completionIndexResult r = cache_.Get(caller, kNs, lister_, false, logger_);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  const base::Context seen = lister_.context(0);
  EXPECT_TRUE(seen.Err().ok());
  ASSERT_NE(seen.Value<Tenant>(), nullptr);
  EXPECT_EQ(seen.Value<Tenant>()->id, "t-1");
  ASSERT_TRUE(seen.Deadline().has_value());
  // The lower bound is well under 60 s, so a slow machine does not fail the test, yet far above
  // the 2 s of the caller.
  EXPECT_GT(seen.TimeLeft(), 50s);  // the build's own 60 s, not the caller's 2 s
  EXPECT_LE(seen.TimeLeft(), 60s);
}

TEST_F(CacheTest, TenConcurrentColdReadsShareOneBuild) {
  lister_.Hold();
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves them. The results are read only after the joins.
  std::vector<completionIndexResult> results(10);
  std::vector<std::thread> threads;
  threads.reserve(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { results[i] = Read(); });
  }
  lister_.WaitForCalls(1);
  // One thread builds and the other nine must be waiting before the release. A thread arriving
  // later would find the cached index and count as a hit, and the ten misses below would not add
  // up.
  WaitForWaiters(cache_, kNs, 9);
  lister_.ReleaseAll();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lister_.calls(), 1);
  for (const completionIndexResult& r : results) {
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.index, results[0].index);
  }
  ASSERT_NE(results[0].index, nullptr);
  EXPECT_EQ(cache_.Stats(kNs).refreshes, 1);
  EXPECT_EQ(cache_.Stats(kNs).misses, 10);
}

TEST_F(CacheTest, AWaiterWhoseContextEndsLeavesWhileTheBuildGoesOn) {
  lister_.Hold();
  completionIndexResult builder;
  std::thread build([&] { builder = Read(); });
  lister_.WaitForCalls(1);

  base::CancelFunc cancel;
  const base::Context waiter_ctx = base::Context().WithCancel(&cancel);
  completionIndexResult waiter;
  std::thread wait([&] { waiter = cache_.Get(waiter_ctx, kNs, lister_, false, logger_); });
  WaitForWaiters(cache_, kNs, 1);
  cancel();
  // Joined while the listing is still held, so this returns only if cancelling alone wakes the
  // waiter.
  wait.join();
  EXPECT_EQ(waiter.index, nullptr);
  EXPECT_TRUE(base::Is(waiter.err, base::Code::kCanceled));

  // A waiter with a deadline leaves with that.
  completionIndexResult timed =
      cache_.Get(base::Context().WithTimeout(1ms), kNs, lister_, false, logger_);
  // This read ran on the test's own thread with the build still held, so only its deadline could
  // end it.
  EXPECT_TRUE(base::Is(timed.err, base::Code::kDeadlineExceeded));

  lister_.ReleaseAll();
  build.join();
  ASSERT_TRUE(builder.err.ok());
  EXPECT_EQ(Read().index, builder.index);  // cached for later callers
  EXPECT_EQ(lister_.calls(), 1);
}

TEST_F(CacheTest, AnOvertakenBuildAnswersOnlyItsWaiters) {
  lister_.SetPages({Records(1)});
  lister_.Hold();
  completionIndexResult a, a_waiter, b, c;
  std::thread ta([&] { a = Read(); });
  lister_.WaitForCalls(1);
  std::thread ta_waiter([&] { a_waiter = Read(); });
  // The second reader must have joined the first build before the write. Otherwise it would belong
  // to the new generation and get the other index.
  WaitForWaiters(cache_, kNs, 1);

  // A write: the running build's result may no longer be cached, and new readers do not join it.
  lister_.SetPages({Records(2)});
  // The pages are changed before the index is invalidated, so a build started after the write is
  // sure to read the new records.
  cache_.Invalidate(kNs);
  std::thread tb([&] { b = Read(); });
  lister_.WaitForCalls(2);
  EXPECT_EQ(cache_.BuildsRunning(kNs), 2);

  // The old build ends first: its callers get its index, the cache does not keep it, and the new
  // build stays the namespace's flight.
  lister_.ReleaseThrough(1);
  ta.join();
  ta_waiter.join();
  ASSERT_NE(a.index, nullptr);
  EXPECT_EQ(a.index->by_user.size(), 1u);
  EXPECT_EQ(a_waiter.index, a.index);
  // A result that is kept out of the cache is not logged as a refresh.
  EXPECT_EQ(Count({"completion index refreshed"}), 0);
  std::thread tc([&] { c = Read(); });
  // This reader joins the second build, which shows that the end of the first one did not remove
  // its successor from the cache's bookkeeping.
  WaitForWaiters(cache_, kNs, 1);

  lister_.ReleaseAll();
  tb.join();
  tc.join();
  ASSERT_NE(b.index, nullptr);
  EXPECT_EQ(b.index->by_user.size(), 2u);
  EXPECT_EQ(c.index, b.index);
  EXPECT_EQ(Read().index, b.index);
  EXPECT_EQ(lister_.calls(), 2);
  // Counts both finished builds, the overtaken one included, while only the one that was cached
  // appears in the log below.
  EXPECT_EQ(cache_.Stats(kNs).refreshes, 2);
  EXPECT_EQ(Count({"completion index refreshed"}), 1);
}

TEST_F(CacheTest, AnOvertakenFailureIsNotRemembered) {
  Read();
  clock_.Advance(5min);
  lister_.Hold();
  // Set before the read starts, because the lister fixes its answer when the call arrives.
  lister_.FailWith(Upstream(503));
  completionIndexResult a;
  std::thread ta([&] { a = Read(); });
  lister_.WaitForCalls(2);
  cache_.Invalidate(kNs);
  lister_.ReleaseAll();
  ta.join();
  // The caller still gets the old index and the error, but nothing is remembered or logged.
  EXPECT_NE(a.index, nullptr);
  EXPECT_FALSE(a.err.ok());
  EXPECT_EQ(Count({"completion index refresh failed"}), 0);
  lister_.FailWith(Error());
  EXPECT_TRUE(Read().err.ok());
  EXPECT_EQ(lister_.calls(), 3);
  // The overtaken failure still counts in the statistics, and so does the old index served with
  // it, although neither a log line nor a memory of the failure remains.
  EXPECT_EQ(cache_.Stats(kNs).refreshFailures, 1);
  EXPECT_EQ(cache_.Stats(kNs).staleServes, 1);
}

TEST_F(CacheTest, WritesFasterThanBuildsRunAtMostTwoListingsAtOnce) {
  lister_.Hold();
  std::vector<completionIndexResult> results(5);
  std::vector<std::thread> threads;
  threads.reserve(5);
  // Invalidates on the test's own thread, so the write surely comes before its read. The index is
  // copied into the thread because the parameter is gone once this function returns.
  auto read_after_write = [&](int i) {
    cache_.Invalidate(kNs);
    threads.emplace_back([&, i] { results[i] = Read(); });
  };
  read_after_write(0);
  // Waiting for each listing to arrive ties call 1 to the first read and call 2 to the second.
  // Both slots are then taken before the other reads start.
  lister_.WaitForCalls(1);
  read_after_write(1);
  lister_.WaitForCalls(2);
  // Two more writes and reads while both builds are held: they wait for a slot and share one
  // build of the newest generation once a slot frees.
  read_after_write(2);
  read_after_write(3);
  read_after_write(4);
  // Give the three a chance to (wrongly) start more listings.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(lister_.calls(), 2);
  EXPECT_EQ(cache_.BuildsRunning(kNs), 2);

  lister_.ReleaseThrough(1);
  // The first build's end frees one slot, and a single new listing takes it. The remaining readers
  // share that build instead of starting their own.
  lister_.WaitForCalls(3);
  lister_.ReleaseAll();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lister_.calls(), 3);
  // The first two reads were overtaken by later writes but still get the index of their own build.
  for (const completionIndexResult& r : results) EXPECT_NE(r.index, nullptr);
  EXPECT_EQ(results[2].index, results[3].index);
  EXPECT_EQ(results[3].index, results[4].index);
  EXPECT_EQ(Read().index, results[4].index);
  EXPECT_EQ(cache_.BuildsRunning(kNs), 0);
}

TEST_F(CacheTest, NamespacesBuildInParallel) {
  lister_.Hold();
  completionIndexResult a, b;
  std::thread ta([&] { a = cache_.Get(base::Context(), "ns-a", lister_, false, logger_); });
  std::thread tb([&] { b = cache_.Get(base::Context(), "ns-b", lister_, false, logger_); });
  // Both calls are held, so the second can arrive only if the lock and the build limit of one
  // namespace do not hold back the other.
  lister_.WaitForCalls(2);  // both listings run at once
  lister_.ReleaseAll();
  ta.join();
  tb.join();
  EXPECT_NE(a.index, b.index);
  EXPECT_EQ(cache_.Get(base::Context(), "ns-a", lister_, false, logger_).index, a.index);
}

TEST(ProcessCacheTest, InvalidateReachesTheSharedCache) {
  FakeLister lister({Records(1)});
  sdk::log::Logger logger(nullptr);
  // The shared cache lives as long as the process, so a namespace used by no other test here keeps
  // earlier reads from affecting the call count.
  const std::string ns = "process-cache-test";
  completionIndexPtr first = getCompletionIndex(base::Context(), ns, lister, false, logger).index;
  EXPECT_EQ(getCompletionIndex(base::Context(), ns, lister, false, logger).index, first);
  invalidateCompletionIndex(ns);
  EXPECT_NE(getCompletionIndex(base::Context(), ns, lister, false, logger).index, first);
  // One listing for the first read and one after the invalidation. The read between them came from
  // the cache.
  EXPECT_EQ(lister.calls(), 2);
  EXPECT_EQ(&processCompletionIndexCache(), &processCompletionIndexCache());
}

}  // namespace
}  // namespace plugin
