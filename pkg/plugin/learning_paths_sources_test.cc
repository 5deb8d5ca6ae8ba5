// The custom and online guide sources.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/learning_paths_custom.h"
#include "pkg/plugin/learning_paths_online.h"
#include "pkg/plugin/learning_paths_testing.h"
#include "pkg/plugin/package_fetcher.h"

namespace plugin {
namespace {

using testing::countingDocsServer;
using testing::Ids;
using testing::LinesWith;
using testing::loopbackLearningFetcher;

customPathEntry Published(std::string id, std::string type = "guide",
                          std::vector<std::string> milestones = {},
                          std::vector<customPathTrack> tracks = {}) {
  return customPathEntry{.id = std::move(id),
                         .status = "published",
                         .manifest = customPathManifest{.type = std::move(type),
                                                        .milestones = std::move(milestones),
                                                        .tracks = std::move(tracks)}};
}

// Covers the custom source over entries already in memory. Found with no guides is distinct from
// not found: it still claims the target, so a path that yields nothing can be told from one this
// source doesn't have.
TEST(CustomSourceTest, ResolvesPublishedPathsAndJourneys) {
  std::vector<customPathEntry> entries = {
      Published("g1"),
      Published("g2"),
      Published("g3"),
      {.id = "draft", .status = "draft", .manifest = customPathManifest{.type = "guide"}},
      {.id = "no-manifest", .status = "published"},
      Published("path", "path", {"g1", "g2"},
                {{.track_id = "short", .guides = {"g2"}}, {.track_id = "empty", .guides = {}}}),
      Published("journey", "journey", {"g3", "g1"}, {{.track_id = "short", .guides = {"g3"}}}),
      Published("voided", "path", {"g1", "draft"}),
      Published("voided-empty", "path", {"g1", ""}),
      Published("no-manifest-member", "path", {"no-manifest"}),
      Published("not-a-path", "guide", {"g1"}),
      // An unpublished entry with a path's ID is passed over; the published one decides.
      {.id = "twice",
       .status = "draft",
       .manifest = customPathManifest{.type = "path", .milestones = {"g3"}}},
      Published("twice", "path", {"g2"}),
  };
  // The source takes its entries by move while publishedCustomGuideIDs reads the list in the same
  // call. Argument evaluation order is unspecified, so moving from `entries` itself could leave
  // the ID set built from an emptied vector.
  std::vector<customPathEntry> copy = entries;
  auto sink = std::make_shared<sdk::log::MemorySink>();
  pathGuideSource source =
      customPathGuides(std::move(copy), sdk::log::Logger(sink), publishedCustomGuideIDs(entries));

  struct Case {
    const char* target;
    const char* track;
    const char* source;
    bool found;
    std::vector<std::string> ids;
  };
  // One unusable member empties the whole list instead of being skipped: "voided" names g1, which
  // is published, and draft, which isn't, and the answer is found with no guides, not {g1}. An
  // empty track ID asks for the milestones, another one for that track's guides, so "path" gives
  // g1 and g2 without a track and g2 with "short".
  const Case cases[] = {
      {"path", "", "", true, {"g1", "g2"}},
      {"path", "", "app-platform", true, {"g1", "g2"}},
      {"path", "", "bundled", false, {}},
      {"path", "short", "", true, {"g2"}},
      {"path", "empty", "", true, {}},
      {"path", "missing", "", true, {}},
      {"journey", "", "", true, {"g3", "g1"}},
      {"journey", "short", "", true, {}},  // journeys have no tracks, whatever the manifest says
      {"voided", "", "", true, {}},
      {"voided-empty", "", "", true, {}},
      {"no-manifest-member", "", "", true, {}},
      {"not-a-path", "", "", false, {}},
      {"draft", "", "", false, {}},
      {"twice", "", "", true, {"g2"}},
      {"unknown", "", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "/" + c.track + "/" + c.source);
    pathGuideAnswer a = source(base::Context(), c.target, c.track, c.source);
    EXPECT_TRUE(a.err.ok());
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(Ids(a.guides), c.ids);
    for (const auto& g : a.guides) {
      EXPECT_EQ(g.guide_source, "app-platform");
      EXPECT_EQ(g.alternate_source, "");
    }
  }
  // The answer for "missing", found with no guides, is the same as for the existing track "empty",
  // so the log line is checked to show that the unknown ID was noticed.
  EXPECT_EQ(LinesWith(*sink, "assignment track not found", R"("trackId":"missing")"), 1);
  EXPECT_EQ(
      LinesWith(*sink, "assignment track not found", R"("targetId":"journey","trackId":"short")"),
      1);
}

// A catalogue drain that counts its calls and checks the context it runs under.
class countingDrain final : public customGuideCatalogueDrain {
 public:
  explicit countingDrain(base::Result<std::vector<customPathEntry>> answer)
      : answer_(std::move(answer)) {}
  // The context is examined during the call and the findings kept in fields, since it may be gone
  // by the time the test looks.
  base::Result<std::vector<customPathEntry>> Drain(const base::Context& ctx) const override {
    ++calls;
    live_when_drained = !ctx.Done();
    std::optional<base::SteadyTime> deadline = ctx.Deadline();
    // The time left is at most the limit, not equal to it, because some has passed since the
    // deadline was set.
    deadline_within_60s = deadline.has_value() && ctx.TimeLeft() <= kCustomDrainTimeout;
    return answer_;
  }
  mutable std::atomic<int> calls{0};
  mutable bool live_when_drained = false;
  mutable bool deadline_within_60s = false;

 private:
  base::Result<std::vector<customPathEntry>> answer_;
};

// Covers the lazy source: the drain runs at the first call, and its outcome, good or bad, is kept
// for later calls.
TEST(CustomSourceTest, DrainsOncePerSourceWhateverTheTargetSource) {
  auto drain = std::make_shared<countingDrain>(
      std::vector<customPathEntry>{Published("g1"), Published("p", "path", {"g1"})});
  pathGuideSource lazy = lazyCustomPathGuides(drain, sdk::log::Logger(nullptr));
  EXPECT_EQ(drain->calls, 0);  // nothing before the first call

  // The request is already cancelled: the drain runs detached from it, under its own limit.
  base::CancelFunc cancel;
  // The request is cancelled before the source sees it. Had the drain used this context,
  // live_when_drained would be false, and later calls could be left with the result of a cancelled
  // drain.
  base::Context request = base::Context().WithCancel(&cancel);
  cancel();
  EXPECT_FALSE(lazy(request, "p", "", "bundled").found);  // drained, then passed over
  EXPECT_EQ(drain->calls, 1);
  EXPECT_TRUE(drain->live_when_drained);
  EXPECT_TRUE(drain->deadline_within_60s);
  // This call has a live context and gets its answer from the drain that the cancelled request
  // started, so the count below stays at 1.
  pathGuideAnswer a = lazy(base::Context(), "p", "", "");
  EXPECT_TRUE(a.found);
  EXPECT_EQ(Ids(a.guides), std::vector<std::string>{"g1"});
  EXPECT_EQ(drain->calls, 1);

  // A failed drain is remembered: every call answers its error, without draining again.
  const base::Error failed = base::Error::New("custom guides: status 503");
  auto failing = std::make_shared<countingDrain>(failed);
  pathGuideSource broken = lazyCustomPathGuides(failing, sdk::log::Logger(nullptr));
  // Three calls against one expected drain: if failures were retried, the count would be 3.
  for (int i = 0; i < 3; ++i) {
    pathGuideAnswer b = broken(base::Context(), "p", "", "");
    EXPECT_TRUE(base::Is(b.err, failed));
  }
  EXPECT_EQ(failing->calls, 1);

  // Without a custom guide backend the source never finds and never fails.
  pathGuideSource none = lazyCustomPathGuides(nullptr, sdk::log::Logger(nullptr));
  // This call would dereference null if the source didn't check for a drain before using it.
  pathGuideAnswer n = none(base::Context(), "p", "", "");
  EXPECT_FALSE(n.found);
  EXPECT_TRUE(n.err.ok());
}

// The cached repository of a test, with manifests fetched over loopback.
class fakeRepository final : public packageRepositoryProvider {
 public:
  fakeRepository(base::Result<std::shared_ptr<const onlinePackageRepository>> repo,
                 std::shared_ptr<const packageFileFetcher> files)
      : repo_(std::move(repo)), files_(std::move(files)) {}
  base::Result<std::shared_ptr<const onlinePackageRepository>> CachedRepository(
      const base::Context&) const override {
    // Counts the attempt whether or not it succeeds, which lets a test show that a call didn't get
    // as far as the repository.
    ++reads;
    return repo_;
  }
  base::Result<std::string> FetchPackageFile(const base::Context& ctx, std::string_view url,
                                             size_t max_bytes) const override {
    return files_->FetchPackageFile(ctx, url, max_bytes);
  }
  mutable std::atomic<int> reads{0};

 private:
  base::Result<std::shared_ptr<const onlinePackageRepository>> repo_;
  std::shared_ptr<const packageFileFetcher> files_;
};

base::Json ManifestOf(std::string_view text) { return base::ParseJson(text).value(); }

// Packages with a manifest in the repository resolve from it; the others get theirs over HTTP from
// the local server. A milestone is a package ID, but the guide ID in the answer is the last
// segment of that package's path: welcome-pkg has the path guides/welcome-tour/ and becomes
// welcome-tour.
TEST(OnlineSourceTest, ResolvesMilestonesToTheMembersPathSegments) {
  countingDocsServer cdn;
  cdn.Serve("/packages/fetched/manifest.json", 200,
            R"({"milestones":["welcome-pkg","alerts-pkg"]})");
  cdn.Serve("/packages/gone/manifest.json", 404, "{}");
  cdn.Serve("/packages/garbled/manifest.json", 200, "{");
  cdn.Serve("/packages/array/manifest.json", 200, "[]");
  // The padding alone is as long as the limit, so the JSON around it puts the body over. The
  // document is well formed, so the size has to be what fails, not the syntax.
  cdn.Serve("/packages/big/manifest.json", 200,
            R"({"milestones":[],"pad":")" + std::string(kOnlineManifestMaxBytes, 'x') + R"("})");
  // The redirect leads to a manifest that would resolve, but on the local server's own plain-http
  // origin, which allowListedRedirects refuses. Following it would turn the expected error into
  // two guides.
  cdn.Serve("/packages/moved/manifest.json", 302, "",
            cdn.Origin() + "/packages/fetched/manifest.json");

  auto repo = std::make_shared<onlinePackageRepository>();
  // The base URL names an allowed https host, so it passes the host check, while the loopback
  // fetcher takes the request to the local server.
  repo->base_url = "https://learning.norvale.net/packages/";
  repo->packages = {
      {.id = "welcome-pkg", .path = "guides/welcome-tour/"},
      {.id = "alerts-pkg", .path = "/guides/alert-rules"},
      {.id = "no-segment", .path = "/"},
      {.id = "journey",
       .path = "journeys/j",
       .manifest = ManifestOf(R"({"type":"path","milestones":["welcome-pkg","alerts-pkg"],
          "tracks":[7,{"trackId":"quick","guides":["alerts-pkg"]},{"trackId":"odd","guides":"x"},
                    {"trackId":"quick","guides":["welcome-pkg"]}]})")},
      {.id = "typeless", .path = "t", .manifest = ManifestOf(R"({"milestones":["welcome-pkg"],
          "tracks":[{"trackId":"quick","guides":["welcome-pkg"]}]})")},
      {.id = "unknown-member",
       .path = "u",
       .manifest = ManifestOf(R"({"milestones":["welcome-pkg","nope"]})")},
      {.id = "segmentless-member",
       .path = "s",
       .manifest = ManifestOf(R"({"milestones":["no-segment"]})")},
      {.id = "number-member",
       .path = "n",
       .manifest = ManifestOf(R"({"milestones":["welcome-pkg",3]})")},
      {.id = "no-milestones",
       .path = "m",
       .manifest = ManifestOf(R"({"milestones":"welcome-pkg"})")},
      {.id = "fetched", .path = "fetched"},
      {.id = "gone", .path = "gone"},
      {.id = "garbled", .path = "garbled"},
      {.id = "array", .path = "array"},
      {.id = "big", .path = "big"},
      {.id = "moved", .path = "moved"},
      {.id = "pathless", .path = ""},
  };
  auto fetcher = std::make_shared<fakeRepository>(
      std::shared_ptr<const onlinePackageRepository>(repo),
      packageFileFetcherOver(
          std::make_shared<loopbackLearningFetcher>(cdn.Origin(), allowListedRedirects())));
  auto sink = std::make_shared<sdk::log::MemorySink>();
  pathGuideSource source = onlinePathGuides(fetcher, sdk::log::Logger(sink));

  struct Case {
    const char* target;
    const char* track;
    const char* source;
    bool found;
    std::vector<std::string> ids;
    const char* error;  // a part of the message
  };
  // Found with an error is a separate outcome: the package exists, so the target is settled, but
  // its manifest could not be had. A bad shape inside a manifest that did parse is no error:
  // "number-member" answers found and empty, without welcome-tour for its valid first milestone,
  // and "odd", whose guides aren't a list, gives none.
  const Case cases[] = {
      {"journey", "", "", true, {"welcome-tour", "alert-rules"}, ""},
      {"journey", "", "online-cdn", true, {"welcome-tour", "alert-rules"}, ""},
      {"journey", "", "interactive-tutorials", true, {"welcome-tour", "alert-rules"}, ""},
      {"journey", "", "bundled", false, {}, ""},
      {"journey", "", "app-platform", false, {}, ""},
      {"journey", "quick", "", true, {"alert-rules"}, ""},  // the first matching track is taken
      {"journey", "odd", "", true, {}, ""},
      {"journey", "missing", "", true, {}, ""},
      {"typeless", "", "", true, {"welcome-tour"}, ""},
      {"typeless", "quick", "", true, {}, ""},  // tracks only of a manifest of type "path"
      {"unknown-member", "", "", true, {}, ""},
      {"segmentless-member", "", "", true, {}, ""},
      {"number-member", "", "", true, {}, ""},
      {"no-milestones", "", "", true, {}, ""},
      {"fetched", "", "", true, {"welcome-tour", "alert-rules"}, ""},
      {"gone", "", "", true, {}, "unexpected status 404"},
      {"garbled", "", "", true, {}, "parse manifest: "},
      {"array", "", "", true, {}, "parse manifest: not a JSON object"},
      {"big", "", "", true, {}, "response exceeded 262144 bytes"},
      {"moved", "", "", true, {}, "refused: host not allowed"},
      {"pathless", "", "", true, {}, ""},
      {"not-there", "", "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "/" + c.track + "/" + c.source);
    pathGuideAnswer a = source(base::Context(), c.target, c.track, c.source);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(Ids(a.guides), c.ids);
    // Searching for an empty string succeeds at position 0, so a case without an expected error
    // passes here whatever the message is; the next line is what requires no error.
    EXPECT_NE(a.err.Message().find(c.error), std::string::npos) << a.err.Message();
    EXPECT_EQ(a.err.ok(), *c.error == '\0');
    for (const auto& g : a.guides) EXPECT_EQ(g, onlineAssignmentGuide(g.guide_id));
  }
  EXPECT_EQ(cdn.Hits("/packages/fetched/manifest.json"), 1);  // the redirect was not followed
  // The six are fetched, gone, garbled, array, big and moved. "pathless" has no manifest either,
  // but an empty path gives no URL, so no request is made.
  EXPECT_EQ(cdn.TotalHits(), 6);  // one per fetched manifest; none for cached ones
  EXPECT_EQ(LinesWith(*sink, "assignment track not found", R"("trackId":"missing")"), 1);
  // Two cases ask for "quick", and the line comes from "typeless", whose tracks are ignored for
  // want of a type. "journey" finds the track and must not log it.
  EXPECT_EQ(LinesWith(*sink, "assignment track not found", R"("trackId":"quick")"), 1);
}

// A manifest URL outside the allowed https hosts counts as no manifest, not as a failure, so the
// answer is found, empty and without an error. A refused redirect, by contrast, is reported.
TEST(OnlineSourceTest, ManifestOnAHostNotAllowedIsFoundEmptyWithoutARequest) {
  countingDocsServer cdn;
  cdn.Serve("/packages/p/manifest.json", 200, R"({"milestones":["p"]})");
  auto files = packageFileFetcherOver(std::make_shared<loopbackLearningFetcher>(cdn.Origin()));
  const std::string loopback = cdn.Origin();
  // In turn: a foreign host, an allowed host over plain http, the local server itself, and no
  // base, from which no URL can be built. The manifest served above has a milestone, so a skipped
  // check would show as a hit.
  for (const char* base : {"https://example.org/packages/", "http://learning.norvale.net/packages/",
                           loopback.c_str(), ""}) {
    SCOPED_TRACE(base);
    onlinePackageRepository repo{.base_url = base, .packages = {{.id = "p", .path = "p"}}};
    pathGuideAnswer a = resolveOnlinePathGuides(base::Context(), repo, *files,
                                                sdk::log::Logger(nullptr), "p", "", "");
    EXPECT_TRUE(a.found);
    EXPECT_TRUE(a.guides.empty());
    EXPECT_TRUE(a.err.ok()) << a.err.Message();
  }
  EXPECT_EQ(cdn.TotalHits(), 0);

  // A repository that cannot be read is an error without an answer: the next source is asked.
  const base::Error down = base::Error::New("package repository: unexpected status 503");
  auto provider = std::make_shared<fakeRepository>(down, files);
  pathGuideSource source = onlinePathGuides(provider, sdk::log::Logger(nullptr));
  pathGuideAnswer a = source(base::Context(), "p", "", "");
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(base::Is(a.err, down));
  // A target source of another kind never reads the repository.
  EXPECT_FALSE(source(base::Context(), "p", "", "bundled").found);
  // The one read is from the call that got the error; the "bundled" call must return before it
  // reaches the provider, or the count would be 2.
  EXPECT_EQ(provider->reads, 1);
}

// An empty result means that no URL can be built: a base, path or file name with nothing left
// after trimming makes the whole empty, so callers must check for it before fetching.
TEST(OnlineSourceTest, PackageFileURLJoinsTrimmedParts) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/packages/", "/a/b/", "https://h/packages/a/b/manifest.json"},
      {"https://h/packages", "a", "https://h/packages/a/manifest.json"},
      {"https://h/packages/", "/", ""},
      {"", "a", ""},
      {"/", "a", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buildPackageFileURL(c.base, c.path, "manifest.json"), c.want);
  EXPECT_EQ(buildPackageFileURL("https://h", "a", ""), "");
}

}  // namespace
}  // namespace plugin
