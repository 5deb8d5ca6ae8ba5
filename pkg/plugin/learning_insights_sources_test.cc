/*
 * Checks that the strict custom and online sources read their catalogue once, keep the outcome,
 * and answer with an error when the catalogue is incomplete or unavailable. The collaborators are
 * scripted: scriptedLister plays back catalogue pages and counts calls, a lambda counts repository
 * reads, and noFetches fails the test on a manifest fetch. Every case builds a new source and asks
 * it several times through Ask, so that the counters tell a remembered answer from a repeated
 * read.
 */
#include "pkg/plugin/learning_insights_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {
namespace {

// Pages of catalogue entries, one per call, with the given continue tokens.
class scriptedLister final : public customGuideLister {
 public:
  explicit scriptedLister(std::vector<customGuidePage> pages) : pages_(std::move(pages)) {}
  // The token is ignored and pages go out by call number, so a test can script tokens that a real
  // listing would not give.
  base::Result<customGuidePage> ListPage(const base::Context&, std::string_view,
                                         std::string_view) override {
    ++calls;
    // A 503 is not a refusal for good, so the drain reports fetch-failed and not unsupported.
    if (fail) return AppPlatformUpstreamError(503, "", "unavailable");
    // Past the end the last page is repeated: with one page, call 2 takes min(1, 0) = 0 and brings
    // the same token again, which makes the cycle. There must be at least one page.
    return pages_.at(std::min(static_cast<size_t>(calls - 1), pages_.size() - 1));
  }
  void finalizeDrain(std::string_view) override { ++finalized; }
  int calls = 0;
  int finalized = 0;
  bool fail = false;

 private:
  std::vector<customGuidePage> pages_;
};

// Manifests are all in the repository these tests hand in: a fetch is a fault.
class noFetches final : public packageFileFetcher {
 public:
  base::Result<std::string> FetchPackageFile(const base::Context&, std::string_view url,
                                             size_t) const override {
    // Marks the test as failed but lets it run on, as a function with a return value cannot use
    // the ASSERT macros.
    ADD_FAILURE() << "unexpected manifest fetch: " << url;
    return base::Error::New(base::Code::kUnavailable, "no fetches here");
  }
};

customGuideRepositoryEntry Entry(std::string id, std::vector<std::string> milestones = {}) {
  customGuideRepositoryEntry e;
  e.id = std::move(id);
  e.status = "published";
  e.manifest.emplace();
  // Reads milestones before the next line moves them away. An entry with milestones is a path, one
  // without is a plain guide.
  e.manifest->type = milestones.empty() ? "guide" : "path";
  e.manifest->milestones = std::move(milestones);
  return e;
}

pathGuideAnswer Ask(const pathGuideSource& s, std::string_view target,
                    std::string_view source = "") {
  return s(base::Context::Background(), target, "", source);
}

TEST(StrictCustomPathGuidesTest, AnUnreadableCatalogueIsAnErrorForEveryTarget) {
  struct Case {
    const char* name;
    std::vector<customGuidePage> pages;
    bool fail;
    std::string error;  // empty: resolved
  };
  // The path on the first page names g2, which comes only with the second, so finding two guides
  // shows that both pages were read.
  const std::vector<customGuidePage> whole = {
      {{Entry("g1"), Entry("onboarding", {"g1", "g2"})}, "next", 0}, {{Entry("g2")}, "", 0}};
  const Case cases[] = {
      {"whole", whole, false, ""},
      {"a repeated token",
       {{{Entry("g1")}, "same", 0}},
       false,
       "custom catalogue incomplete: pagination-cycle"},
      {"a failed page", whole, true, "custom catalogue incomplete: fetch-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lister = std::make_shared<scriptedLister>(c.pages);
    // With fail set, the scripted pages play no part: the first call already ends the drain.
    lister->fail = c.fail;
    pathGuideSource s = strictCustomPathGuidesOver(lister, "stack-1", "", pluginLogger());
    for (int i = 0; i < 2; ++i) {  // read once, remembered
      pathGuideAnswer a = Ask(s, "onboarding");
      if (c.error.empty()) {
        EXPECT_FALSE(a.err);
        EXPECT_TRUE(a.found);
        EXPECT_EQ(a.guides.size(), 2u);
      } else {
        ASSERT_TRUE(a.err);
        EXPECT_EQ(a.err.Message(), c.error);
      }
    }
    // Taken after two questions; a third one for a different target must leave it as it is,
    // whether the catalogue was read or failed.
    const int calls = lister->calls;
    Ask(s, "other");
    EXPECT_EQ(lister->calls, calls);
    // One drain, one finalizeDrain, in the failing cases too.
    EXPECT_EQ(lister->finalized, 1);
  }
  // A null lister stands for a backend that is not there: nothing is read, and the reason handed
  // in becomes the end of the error text.
  pathGuideSource none =
      strictCustomPathGuidesOver(nullptr, "stack-1", "obo-unavailable", pluginLogger());
  pathGuideAnswer a = Ask(none, "onboarding");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "custom catalogue unavailable: obo-unavailable");
}

TEST(StrictOnlinePathGuidesTest, ReadsItsOwnRepositoryOnceAndRefusesAPartialOne) {
  struct Case {
    const char* name;
    base::Result<packageRepositoryFetch> fetched;
    std::string error;  // empty: resolved
  };
  packageRepositoryFetch whole;
  whole.response.baseUrl = "https://packages.invalid/";
  PackageEntry journey;
  journey.id = "observability-journey";
  journey.path = "journeys/observability";
  // Its milestones are given inline, so the journey resolves to explore-logs without noFetches
  // being called.
  journey.manifest = base::ParseJson(R"({"milestones":["explore-logs"]})").value();
  PackageEntry logs;
  logs.id = "explore-logs";
  logs.path = "guides/explore-logs";
  whole.response.packages = {journey, logs};
  // Holds the same packages as the whole one, so only the flag can be the cause of the refusal.
  packageRepositoryFetch partial = whole;
  partial.partial = true;
  const Case cases[] = {
      {"whole", whole, ""},
      {"enrichment ran out", partial, "online catalogue incomplete"},
      {"unreachable", base::Error::New(base::Code::kUnavailable, "status 503"), "status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // The reader refers to reads and c, which is fine because the source does not outlive this
    // round of the loop.
    pathGuideSource s = strictOnlinePathGuides(
        [&](const base::Context&) {
          ++reads;
          return c.fetched;
        },
        std::make_shared<noFetches>(), pluginLogger());
    // Another source's target passes without a read.
    pathGuideAnswer other = Ask(s, "observability-journey", "bundled");
    EXPECT_FALSE(other.err);
    EXPECT_FALSE(other.found);
    EXPECT_EQ(reads, 0);
    for (int i = 0; i < 2; ++i) {
      // An empty source and an online one are both accepted, and the second question is answered
      // from the first one's read.
      pathGuideAnswer a = Ask(s, "observability-journey", i == 0 ? "" : "online-cdn");
      if (c.error.empty()) {
        EXPECT_FALSE(a.err) << a.err.Message();
        EXPECT_TRUE(a.found);
        ASSERT_EQ(a.guides.size(), 1u);
        EXPECT_EQ(a.guides[0].guide_id, "explore-logs");
      } else {
        ASSERT_TRUE(a.err);
        EXPECT_EQ(a.err.Message(), c.error);
      }
    }
    // Holds for the error cases as well: a failed or partial read is not tried again.
    EXPECT_EQ(reads, 1);
  }
}

}  // namespace
}  // namespace plugin
