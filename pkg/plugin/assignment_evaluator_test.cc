/*
 * Tests decoding, guide resolution, completion matching and JSON encoding of assignments. The
 * earlier evaluator tests plug lambdas in as sources, some wrapped by countingSource, so that call
 * counts reveal what was cached. The later ones build the evaluator through newObligationEvaluator
 * with a loopback documentation server, a counting custom catalogue and a fixed package
 * repository. Within a test the evaluator is shared by all steps, so the expected counts are
 * cumulative and depend on the order of the lookups.
 */
#include "pkg/plugin/assignment_evaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "pkg/plugin/learning_paths_testing.h"

namespace plugin {
namespace {

using namespace std::string_literals;  // NOLINT(google-build-using-namespace)
using testing::countingDocsServer;
using testing::Ids;
using testing::LinesWith;
using testing::loopbackLearningFetcher;

// The parameters run ID, source, track, whereas the sources receive ID, track, source:
// Path("missing", "", "t") sets the track, not the source.
assignmentSpec Path(std::string id, std::string source = "", std::string track = "") {
  return assignmentSpec{.target_type = "path",
                        .target_id = std::move(id),
                        .track_id = std::move(track),
                        .target_source = std::move(source)};
}
assignmentSpec Guide(std::string id, std::string source, std::string track = "") {
  return assignmentSpec{.target_type = "guide",
                        .target_id = std::move(id),
                        .track_id = std::move(track),
                        .target_source = std::move(source)};
}

// A source that answers from a fixed function and counts its calls.
struct countingSource {
  // The counter is shared, so the copy held by the wrapped function and the one read by the test
  // are the same number.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  pathGuideSource Wrap(
      std::function<pathGuideAnswer(std::string_view, std::string_view, std::string_view)> f)
      const {
    return [calls = calls, f = std::move(f)](const base::Context&, std::string_view id,
                                             std::string_view track, std::string_view source) {
      // Counted before `f` runs, so calls that end in an error count as well.
      ++*calls;
      return f(id, track, source);
    };
  }
};

// The first object fills nearly every member and adds unknown keys at each level; the table then
// covers status values, wrong types and broken JSON.
TEST(AssignmentSpecTest, DecodesObjectsStrictly) {
  base::Result<assignmentSpec> a = decodeAssignment(R"({
    "apiVersion": "x/v1alpha1", "kind": "Assignment",
    "metadata": {"name": "a-1", "resourceVersion": "17", "labels": {"x": "y"}},
    "spec": {"userId": "user:1", "targetType": "path", "targetId": "p", "trackId": "t",
             "targetSource": "bundled", "ruleId": "r", "assignedBy": "admin",
             "assignedAt": "2026-01-01T00:00:00Z", "dueAt": "", "acceptCompletionsFrom": null,
             "lifecycle": "active", "extra": [1, 2]},
    "status": {"satisfied": true, "other": 1}
  })");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // due_at and accept_completions_from are left out because an empty string and a null both decode
  // to an empty text.
  EXPECT_EQ(*a, (assignmentSpec{.name = "a-1",
                                .resource_version = "17",
                                .status_satisfied = true,
                                .user_id = "user:1",
                                .target_type = "path",
                                .target_id = "p",
                                .track_id = "t",
                                .target_source = "bundled",
                                .rule_id = "r",
                                .assigned_by = "admin",
                                .assigned_at = "2026-01-01T00:00:00Z",
                                .lifecycle = "active"}));

  struct Case {
    const char* json;
    std::optional<bool> satisfied;
    // Compared as a prefix, so the truncated JSON case can leave out the parser's own wording
    // after "decode assignment: ".
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"spec":{}})", std::nullopt, ""},
      {R"({"spec":{},"status":null})", std::nullopt, ""},
      {R"({"spec":{},"status":{}})", std::nullopt, ""},
      {R"({"spec":{},"status":{"satisfied":null}})", std::nullopt, ""},
      {R"({"spec":{},"status":{"satisfied":false}})", false, ""},
      {R"({"spec":{},"status":{"satisfied":"yes"}})", std::nullopt,
       "decode assignment: status.satisfied must be a boolean"},
      {R"({"spec":{"targetId":3}})", std::nullopt,
       "decode assignment: spec.targetId must be a string"},
      {R"({"metadata":{"name":[]}})", std::nullopt,
       "decode assignment: metadata.name must be a string"},
      {R"({"spec":"path"})", std::nullopt, "decode assignment: spec must be an object"},
      {R"([])", std::nullopt, "decode assignment: not a JSON object"},
      {R"({"spec":)", std::nullopt, "decode assignment: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<assignmentSpec> got = decodeAssignment(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Comparing the optionals keeps an unset value distinct from false, which a plain truth test
      // would merge.
      EXPECT_EQ(got->status_satisfied, c.satisfied);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      // Holds for the type errors raised while decoding and for the parser's error after it has
      // been wrapped.
      EXPECT_TRUE(base::IsJsonError(got.error()));
    }
  }
}

// One source serves every case and picks its answer by target ID, so the call count shows which
// targets reached it.
TEST(ObligationEvaluatorTest, GuideTargetsAndNormalisation) {
  countingSource src;
  obligationEvaluator ev(
      base::Context(), sdk::log::Logger(nullptr),
      {src.Wrap([](std::string_view id, std::string_view, std::string_view) {
        auto g = [](const char* gid, const char* s, const char* alt = "") {
          return assignmentGuideIdentity{gid, s, alt};
        };
        // Five guides of which four stay: the third repeats the first, while the last two share ID
        // and source but differ in the alternate, so they are distinct identities.
        if (id == "dups") {
          return pathGuideAnswer{
              .guides = {g("a", "bundled"), g("b", "bundled"), g("a", "bundled"),
                         g("a", "online-cdn", "interactive-tutorials"), g("a", "online-cdn")},
              .found = true};
        }
        // Fifty guides exceed the scan limit of 32, so this exercises the set. IDs repeat from i =
        // 40, where 40 % 40 gives "guide-number-0" again, leaving 40 guides in first-seen order.
        if (id == "long") {  // past the length where a scan is used
          pathGuideAnswer a{.found = true};
          for (int i = 0; i < 50; ++i) {
            a.guides.push_back({"guide-number-" + std::to_string(i % 40), "bundled", ""});
          }
          return a;
        }
        // One valid guide stands beside the bad one to show that the whole list is emptied, not
        // just the bad entry.
        if (id == "empty-id") {
          return pathGuideAnswer{.guides = {g("a", "bundled"), g("", "bundled")}, .found = true};
        }
        if (id == "empty-source") {
          return pathGuideAnswer{.guides = {g("a", "bundled"), g("b", "")}, .found = true};
        }
        // Neither found nor failed: with no error from any source, the target resolves to an empty
        // list and not to an error.
        return pathGuideAnswer{};
      })});
  struct Case {
    assignmentSpec a;
    std::vector<assignmentGuideIdentity> want;
  };
  // The "course" case reuses the ID "dups", which the source would answer, so an empty result
  // shows that the target type is checked first.
  const Case cases[] = {
      {Guide("g", "bundled"), {{"g", "bundled", ""}}},
      {Guide("g", "online-cdn"), {{"g", "online-cdn", ""}}},  // no alternate for a single guide
      {Guide("g", "bundled", "t"), {}},
      {Guide("g", ""), {}},
      {Guide("", "bundled"), {}},
      {Path("dups"),
       {{"a", "bundled", ""},
        {"b", "bundled", ""},
        {"a", "online-cdn", "interactive-tutorials"},
        {"a", "online-cdn", ""}}},
      {Path("empty-id"), {}},
      {Path("empty-source"), {}},
      {Path(""), {}},
      {Path("unknown"), {}},
      {assignmentSpec{.target_type = "course", .target_id = "dups"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.target_type + "/" + c.a.target_id + "/" + c.a.target_source);
    const base::Result<obligationEvaluator::guideList>& got = ev.assignmentGuides(c.a);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // This is the fifth target to reach the source, after "dups", "empty-id", "empty-source" and
  // "unknown"; the guide targets and the empty path ID stop earlier.
  const base::Result<obligationEvaluator::guideList>& long_path = ev.assignmentGuides(Path("long"));
  ASSERT_TRUE(long_path.ok());
  ASSERT_EQ(long_path->size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ((*long_path)[i].guide_id, "guide-number-" + std::to_string(i));
  // Only "path" targets with an ID reach the sources.
  EXPECT_EQ(*src.calls, 5);
  // resolveGuides itself neither normalises nor caches.
  base::Result<obligationEvaluator::guideList> raw = ev.resolveGuides(Path("dups"));
  ASSERT_TRUE(raw.ok());
  // All five guides come back, the duplicate included.
  EXPECT_EQ(raw->size(), 5u);
  // "dups" was already cached by assignmentGuides, yet the direct call asks the source again and
  // raises the count from 5 to 6.
  EXPECT_EQ(*src.calls, 6);
}

// The first source fails for every target and the second knows only "online", which gives one
// target decided despite a failure and one left undecided.
TEST(ObligationEvaluatorTest, SourcesAreAskedInOrderAndFailuresAreRemembered) {
  countingSource failing;
  countingSource finding;
  auto sink = std::make_shared<sdk::log::MemorySink>();
  const base::Error down = base::Error::New("custom guides: status 503");
  // The first lambda captures `down` by reference, so the error must be declared before the
  // evaluator that uses it.
  obligationEvaluator ev(
      base::Context(), sdk::log::Logger(sink),
      {failing.Wrap([&](std::string_view, std::string_view, std::string_view) {
         return pathGuideAnswer{.found = true,
                                .err = down};  // a found flag beside an error counts for nothing
       }),
       finding.Wrap([](std::string_view id, std::string_view, std::string_view) {
         if (id != "online") return pathGuideAnswer{};
         return pathGuideAnswer{.guides = {onlineAssignmentGuide("g")}, .found = true};
       })});

  // The second source decides although the first failed; only the log shows the failure.
  const base::Result<obligationEvaluator::guideList>& online = ev.assignmentGuides(Path("online"));
  ASSERT_TRUE(online.ok());
  EXPECT_EQ(Ids(*online), std::vector<std::string>{"g"});
  // The failure is logged at info level with the target and track, and just once for this target.
  EXPECT_EQ(LinesWith(*sink, R"("@level":"info","@message":"assignment guide source failed")",
                      R"("error":"custom guides: status 503","targetId":"online","trackId":"")"),
            1);

  // No source decides after a failure: the target could not be checked, and stays so.
  for (int i = 0; i < 3; ++i) {
    // The empty second argument is the source and "t" is the track.
    const base::Result<obligationEvaluator::guideList>& missing =
        ev.assignmentGuides(Path("missing", "", "t"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "assignment target could not be checked");
    // This goes through the same cache entry, so the stored error comes back even though there are
    // no records to check.
    base::Result<obligationEvaluator::progressList> p =
        ev.guideProgress(std::span<const completionRecordSpec>(), Path("missing", "", "t"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "assignment target could not be checked");
  }
  // Two targets cost two calls per source: "online" once, and "missing" once for all six lookups
  // in the loop.
  EXPECT_EQ(*failing.calls, 2);
  EXPECT_EQ(*finding.calls, 2);
}

// The source echoes its arguments as the guide ID, so a wrong cache hit would show up as the other
// target's text.
TEST(ObligationEvaluatorTest, TargetsAreKeyedByTheFieldsThemselves) {
  countingSource src;
  obligationEvaluator ev(
      base::Context(), sdk::log::Logger(nullptr),
      {src.Wrap([](std::string_view id, std::string_view track, std::string_view source) {
        std::string name = std::string(id) + "|" + std::string(track) + "|" + std::string(source);
        return pathGuideAnswer{.guides = {{name, "app-platform", ""}}, .found = true};
      })});
  // Joined with NUL separators these two would be the same text.
  const assignmentSpec a = Path("a\0b"s, "x", "");
  // In the order ID, track, source both targets would join to a, NUL, b, NUL, NUL, x. The s suffix
  // is needed because a plain literal would be cut at its first NUL when converted to a string.
  const assignmentSpec b = Path("a", "\0x"s, "b");
  EXPECT_EQ(Ids(*ev.assignmentGuides(a)), std::vector<std::string>{"a\0b||x"s});
  EXPECT_EQ(Ids(*ev.assignmentGuides(b)), std::vector<std::string>{"a|b|\0x"s});
  // The same four fields share one answer, whoever the assignment belongs to.
  assignmentSpec other = a;
  // User and name are not part of the key, so changing them must not cause another resolution.
  other.user_id = "someone-else";
  other.name = "another";
  // Comparing addresses proves that both calls return the same stored entry and not merely equal
  // lists.
  EXPECT_EQ(&ev.assignmentGuides(other), &ev.assignmentGuides(a));
  // Two calls for four distinct steps of lookup: one for `a`, one for `b`, and none for the
  // repeats.
  EXPECT_EQ(*src.calls, 2);
}

// The default of 100 is the lowest percentage that counts, so cases pass a percentage only to test
// that limit.
completionRecordSpec Done(std::string guide, std::string source, std::string at,
                          int64_t percent = 100) {
  return completionRecordSpec{.guide_id = std::move(guide),
                              .guide_source = std::move(source),
                              .completed_at = std::move(at),
                              .completion_percent = percent};
}

// The cases share one evaluator although their records differ, since only the required guides are
// cached, not the completion results.
TEST(ObligationEvaluatorTest, GuideProgress) {
  obligationEvaluator ev(
      base::Context(), sdk::log::Logger(nullptr),
      {[](const base::Context&, std::string_view id, std::string_view, std::string_view) {
        // These guides come from onlineAssignmentGuide and carry an alternate source, unlike the
        // guide targets in the table, which resolveGuides builds without one.
        if (id == "online-path") {
          return pathGuideAnswer{
              .guides = {onlineAssignmentGuide("g1"), onlineAssignmentGuide("g2")}, .found = true};
        }
        return pathGuideAnswer{};
      }});
  struct Case {
    const char* name;
    assignmentSpec a;
    std::vector<completionRecordSpec> records;
    std::vector<assignmentGuideEntry> want;
  };
  // Takes the assignment by value, so the cut-off is set on a copy that is then returned.
  auto from = [](assignmentSpec a, std::string t) {
    a.accept_completions_from = std::move(t);
    return a;
  };
  const std::string t0 = "2026-03-01T10:00:00Z";
  // The cut-off cases turn on exact instants: 11:00:00+01:00 equals t0 in UTC and still counts,
  // while 10:00:01Z is one second too late. In "the latest of several" the newer record comes
  // first, so an index that merely kept the last record would fail.
  const Case cases[] = {
      {"100 percent counts",
       Guide("g", "bundled"),
       {Done("g", "bundled", t0)},
       {{"g", "bundled", true}}},
      {"more than 100 counts",
       Guide("g", "bundled"),
       {Done("g", "bundled", t0, 150)},
       {{"g", "bundled", true}}},
      {"99 percent does not",
       Guide("g", "bundled"),
       {Done("g", "bundled", t0, 99)},
       {{"g", "bundled", false}}},
      {"completedAt must parse",
       Guide("g", "bundled"),
       {Done("g", "bundled", ""), Done("g", "bundled", "2026-03-01 10:00:00")},
       {{"g", "bundled", false}}},
      {"another source does not",
       Guide("g", "bundled"),
       {Done("g", "app-platform", t0)},
       {{"g", "bundled", false}}},
      {"another guide does not",
       Guide("g", "bundled"),
       {Done("h", "bundled", t0)},
       {{"g", "bundled", false}}},
      {"at acceptCompletionsFrom counts",
       from(Guide("g", "bundled"), "2026-03-01T11:00:00+01:00"),
       {Done("g", "bundled", t0)},
       {{"g", "bundled", true}}},
      {"a second earlier does not",
       from(Guide("g", "bundled"), "2026-03-01T10:00:01Z"),
       {Done("g", "bundled", t0)},
       {{"g", "bundled", false}}},
      {"the latest of several counts",
       from(Guide("g", "bundled"), "2026-03-01T10:00:01Z"),
       {Done("g", "bundled", "2026-03-01T10:00:02.5Z"), Done("g", "bundled", t0)},
       {{"g", "bundled", true}}},
      {"acceptCompletionsFrom that does not parse",
       from(Guide("g", "bundled"), "yesterday"),
       {Done("g", "bundled", t0)},
       {}},
      {"online path members accept interactive-tutorials",
       Path("online-path"),
       {Done("g1", "interactive-tutorials", t0), Done("g2", "online-cdn", t0)},
       {{"g1", "online-cdn", true}, {"g2", "online-cdn", true}}},
      {"an empty record source matches nothing",
       Path("online-path"),
       {Done("g1", "", t0), Done("g2", "online-cdn", t0)},
       {{"g1", "online-cdn", false}, {"g2", "online-cdn", true}}},
      {"a single online guide does not",
       Guide("g1", "online-cdn"),
       {Done("g1", "interactive-tutorials", t0)},
       {{"g1", "online-cdn", false}}},
      {"no guides, no entries", Path("unknown"), {Done("unknown", "bundled", t0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<obligationEvaluator::progressList> got = ev.guideProgress(c.records, c.a);
    // Even the cut-off that does not parse is a success here; it shows up as an empty list.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The expected value is worked out from `want`. The emptiness check is needed because all_of
    // is true for an empty range, whereas an assignment without guides is unsatisfied.
    EXPECT_EQ(assignmentSatisfied(*got),
              !c.want.empty() && std::all_of(c.want.begin(), c.want.end(),
                                             [](const auto& e) { return e.completed; }));
  }
}

TEST(ObligationEvaluatorTest, EntriesEncodeInOrder) {
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, assignmentGuideEntry{"g<1>", "online-cdn", true});
  EXPECT_EQ(out, R"({"guideId":"g\u003c1\u003e","guideSource":"online-cdn","completed":true})");
}

// A custom guide catalogue drain that counts its calls.
class countingDrain final : public customGuideCatalogueDrain {
 public:
  explicit countingDrain(base::Result<std::vector<customPathEntry>> answer)
      : answer_(std::move(answer)) {}
  // Hands out the same stored answer each time, success or failure, so any saving in calls must
  // come from the code that uses the drain.
  base::Result<std::vector<customPathEntry>> Drain(const base::Context&) const override {
    ++calls;
    return answer_;
  }
  // Mutable because Drain is const, and atomic so that counting stays well defined if calls come
  // from several threads.
  mutable std::atomic<int> calls{0};

 private:
  base::Result<std::vector<customPathEntry>> answer_;
};

// Serves one fixed repository from memory and counts the reads; the shared pointer lets callers
// hold it without copying.
class staticRepository final : public packageRepositoryProvider {
 public:
  explicit staticRepository(onlinePackageRepository repo)
      : repo_(std::make_shared<const onlinePackageRepository>(std::move(repo))) {}
  base::Result<std::shared_ptr<const onlinePackageRepository>> CachedRepository(
      const base::Context&) const override {
    ++reads;
    return repo_;
  }
  base::Result<std::string> FetchPackageFile(const base::Context&, std::string_view,
                                             size_t) const override {
    // The packages in these tests carry their manifests inline where one is needed, so a fetch is
    // answered with an error that would surface in the results or the log.
    return base::Error::New("no manifest fetches expected");
  }
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<const onlinePackageRepository> repo_;
};

// A request's evaluator over the shipped catalogue, a loopback documentation site, a custom
// catalogue and a package repository.
TEST(ObligationEvaluatorTest, OneRequestResolvesEachTargetOnce) {
  countingDocsServer docs;
  // The index lists two guides, and the last segment of each link is the guide ID expected further
  // down.
  docs.Serve("/docs/learning-paths/alerting-essentials/index.json", 200,
             R"([{"relpermalink":"/docs/learning-paths/alerting-essentials/alert-rules/"},
                 {"relpermalink":"/docs/learning-paths/alerting-essentials/contact-points/"}])");
  customPathEntry member{
      .id = "team-guide", .status = "published", .manifest = customPathManifest{.type = "guide"}};
  // The path names its member by ID in `milestones`, so both entries must be in the catalogue for
  // "team-path" to resolve to "team-guide".
  customPathEntry path{
      .id = "team-path",
      .status = "published",
      .manifest = customPathManifest{.type = "path", .milestones = {"team-guide"}}};
  auto drain = std::make_shared<countingDrain>(std::vector<customPathEntry>{member, path});
  // The milestone names the package "welcome-pkg", but the guide ID expected later is
  // "welcome-online", the last segment of that package's path.
  onlinePackageRepository repo{
      .base_url = "https://learning.norvale.net/packages/",
      .packages = {{.id = "welcome-pkg", .path = "guides/welcome-online"},
                   {.id = "online-path",
                    .path = "journeys/online-path",
                    .manifest = base::ParseJson(R"({"milestones":["welcome-pkg"]})").value()}}};
  auto packages = std::make_shared<staticRepository>(repo);
  auto sink = std::make_shared<sdk::log::MemorySink>();
  std::unique_ptr<obligationEvaluator> ev = newObligationEvaluator(
      base::Context(), sdk::log::Logger(sink),
      obligationSources{.path_index = std::make_shared<loopbackLearningFetcher>(docs.Origin()),
                        .custom_guides = drain,
                        .packages = packages});

  // Every record uses the source its guide is expected to have, except "welcome-online", which is
  // recorded under the alternate and so tests that match through the whole chain.
  const std::vector<completionRecordSpec> records = {
      Done("alert-rules", "bundled", "2026-03-01T10:00:00Z"),
      Done("contact-points", "bundled", "2026-03-01T10:00:00Z"),
      Done("team-guide", "app-platform", "2026-03-01T10:00:00Z"),
      Done("welcome-online", "interactive-tutorials", "2026-03-01T10:00:00Z"),
  };
  // The function refers to the evaluator behind `ev`, so it may only be called while `ev` is
  // alive.
  auto progress = ev->satisfactionFunc(records);
  // Two assignments on one documentation path: one index GET, and no other source asked.
  assignmentSpec a1 = Path("alerting-essentials");
  // The two assignments differ only in name and user, neither of which is in the cache key.
  a1.name = "a1";
  assignmentSpec a2 = a1;
  a2.name = "a2";
  a2.user_id = "user:2";
  for (const assignmentSpec& a : {a1, a2}) {
    base::Result<obligationEvaluator::progressList> p = progress(a);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(*p, (obligationEvaluator::progressList{{"alert-rules", "bundled", true},
                                                     {"contact-points", "bundled", true}}));
  }
  // The second assignment is served from resolved_, so the index is not requested again.
  EXPECT_EQ(docs.Hits("/docs/learning-paths/alerting-essentials/index.json"), 1);
  // The built-in source found the path, and resolveGuides stops at the first find, so the later
  // sources have not been touched.
  EXPECT_EQ(drain->calls, 0);
  EXPECT_EQ(packages->reads, 0);

  // A "bundled" target the catalogue does not know still drains the custom catalogue, once,
  // though neither the custom nor the online source can match it.
  for (const char* id : {"not-in-catalogue", "also-not-in-catalogue"}) {
    // Here "bundled" is the target source, passed second to Path. An empty result without an error
    // means that no source failed on the way.
    base::Result<obligationEvaluator::progressList> p = progress(Path(id, "bundled"));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->empty());
  }
  // The two IDs are separate cache entries, so the single drain shows that the custom source
  // itself keeps the catalogue between targets.
  EXPECT_EQ(drain->calls, 1);
  EXPECT_EQ(packages->reads, 0);

  // The custom and online sources answer what the catalogue does not know.
  base::Result<obligationEvaluator::progressList> custom = progress(Path("team-path"));
  ASSERT_TRUE(custom.ok());
  // The entry is the path's member and not the path itself, completed through the "app-platform"
  // record.
  EXPECT_EQ(*custom, (obligationEvaluator::progressList{{"team-guide", "app-platform", true}}));
  base::Result<obligationEvaluator::progressList> online = progress(Path("online-path"));
  ASSERT_TRUE(online.ok());
  // The record was made under "interactive-tutorials", yet the entry reports the guide's own
  // source.
  EXPECT_EQ(*online, (obligationEvaluator::progressList{{"welcome-online", "online-cdn", true}}));
  // Neither "team-path" nor "online-path" caused another drain; the catalogue read earlier served
  // both.
  EXPECT_EQ(drain->calls, 1);
  // Only "online-path" got as far as reading the repository, because the custom source had already
  // decided "team-path".
  EXPECT_EQ(packages->reads, 1);

  // The single-guide path of the catalogue needs no fetch at all.
  base::Result<obligationEvaluator::progressList> listed = progress(Path("first-steps"));
  ASSERT_TRUE(listed.ok());
  // The guide is required but has no record, so it is listed as not completed instead of being
  // left out.
  EXPECT_EQ(*listed, (obligationEvaluator::progressList{{"welcome-tour", "bundled", false}}));
  // The one request is still the index fetched for the first path.
  EXPECT_EQ(docs.TotalHits(), 1);
}

// The custom source sits between the built-in and online ones, so its failure must not stop the
// search, yet must be reported when the online source finds nothing either.
TEST(ObligationEvaluatorTest, AFailingCustomCatalogueLeavesTheOnlineSourceToDecide) {
  auto drain = std::make_shared<countingDrain>(base::Error::New("custom guides: status 500"));
  // "online-path" has its manifest inline and a single milestone, "m", which the record below
  // completes.
  auto packages = std::make_shared<staticRepository>(onlinePackageRepository{
      .base_url = "https://learning.norvale.net/packages/",
      .packages = {{.id = "m", .path = "guides/m"},
                   {.id = "online-path",
                    .path = "p",
                    .manifest = base::ParseJson(R"({"milestones":["m"]})").value()}}});
  auto sink = std::make_shared<sdk::log::MemorySink>();
  // No documentation server is started for this test, and neither target is expected to need one.
  std::unique_ptr<obligationEvaluator> ev = newObligationEvaluator(
      base::Context(), sdk::log::Logger(sink),
      obligationSources{
          .path_index = std::make_shared<loopbackLearningFetcher>("http://127.0.0.1:1"),
          .custom_guides = drain,
          .packages = packages});
  const std::vector<completionRecordSpec> records = {
      Done("m", "online-cdn", "2026-03-01T10:00:00Z")};
  base::Result<obligationEvaluator::progressList> p =
      ev->guideProgress(records, Path("online-path"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(assignmentSatisfied(*p));
  // Counted before the second target is resolved, because resolveGuides logs a failing source once
  // per target.
  EXPECT_EQ(LinesWith(*sink, "assignment guide source failed", "custom guides: status 500"), 1);

  // Where no source decides, the failure becomes the assignment's error.
  base::Result<obligationEvaluator::progressList> q = ev->guideProgress(records, Path("nowhere"));
  // The online source works but does not know "nowhere", so the earlier failure leaves open
  // whether the path exists, and an empty list would hide that.
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "assignment target could not be checked");
  // Two targets but one drain: the custom source remembers the failed answer as well,
  // independently of the evaluator's cache per target.
  EXPECT_EQ(drain->calls, 1);
}

}  // namespace
}  // namespace plugin
