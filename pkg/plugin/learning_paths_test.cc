/*
 * Checks how the built-in path catalogue turns a target into guide IDs, from decoding its JSON to
 * the finished answer. A catalogue entry can list its guides or give a page URL; for the latter an
 * index document below the page is fetched, and the last segment of each link becomes a guide ID.
 * Local servers count requests, so the tests can also show that a request was not made, and a
 * memory log sink shows what was reported. The pieces are tested first and the source that joins
 * them last.
 */
#include "pkg/plugin/learning_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "pkg/plugin/learning_paths_testing.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

using testing::countingDocsServer;
using testing::Ids;
using testing::LinesWith;
using testing::loopbackLearningFetcher;

// The sink is handed back through the pointer and shared with the logger, so the test can still
// read it after the logger has been given away.
sdk::log::Logger MemoryLogger(std::shared_ptr<sdk::log::MemorySink>* sink) {
  *sink = std::make_shared<sdk::log::MemorySink>();
  return sdk::log::Logger(*sink);
}

// Guards the catalogue built into the program: a path has either one listed guide or a URL, not
// both. Adding or removing a path means updating the total and one of the two counts together.
TEST(BundledCatalogueTest, ShippedCatalogueHasNinePathsOnAllowedHosts) {
  const bundledCatalogue& c = loadLocalCatalogue();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->size(), 9u);
  int listed = 0;
  int by_url = 0;
  std::set<std::string> ids;
  for (const bundledPath& p : *c) {
    SCOPED_TRACE(p.id);
    EXPECT_TRUE(ids.insert(p.id).second) << "duplicate path id";
    if (!p.guides.empty()) {
      ++listed;
      EXPECT_EQ(p.guides.size(), 1u);
      EXPECT_EQ(p.url, "");
    } else {
      ++by_url;
      EXPECT_TRUE(isAllowedInteractiveLearningHost(p.url)) << p.url;
      EXPECT_TRUE(pathIndexURL(p.url).ok()) << p.url;
    }
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(by_url, 8);

  // The keys the front end reads are present on every path, and each listed guide has its
  // display data.
  base::Result<base::Json> doc = base::ParseJson(bundledCatalogueText());
  // The text is parsed again as plain JSON because decoding ignores other keys, so the loss of a
  // title or an icon would not show in the checks above.
  ASSERT_TRUE(doc.ok());
  for (const base::Json& p : doc->Find("paths")->items()) {
    for (const char* key :
         {"id", "title", "description", "guides", "badgeId", "estimatedMinutes", "icon"}) {
      EXPECT_NE(p.Find(key), nullptr) << p.StringAt("id") << " lacks " << key;
    }
    for (const base::Json& g : p.Find("guides")->items()) {
      // Display data is looked up by guide ID, so a guide added to a path without an entry under
      // guideMetadata fails here.
      const base::Json* meta = doc->Find("guideMetadata")->Find(g.text());
      ASSERT_NE(meta, nullptr) << g.text();
      EXPECT_TRUE(meta->Find("title")->is_string());
      EXPECT_TRUE(meta->Find("estimatedMinutes")->is_number());
    }
  }
}

TEST(BundledCatalogueTest, DecodesStrictlyAndIgnoresOtherKeys) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t paths;
  };
  // Null counts as absent, and a missing "paths" gives an empty catalogue; both are ok. A wrong
  // type in a key that is read fails the whole document: in the last case the valid guide "g"
  // doesn't rescue the path from the number 2 beside it.
  const Case cases[] = {
      {"other keys and null members", R"({"paths":[{"id":"a","url":null,"guides":null,"x":1}]})",
       true, 1},
      {"no paths", R"({"guideMetadata":{}})", true, 0},
      {"not json", R"({"paths":[)", false, 0},
      {"not an object", R"([])", false, 0},
      {"paths not an array", R"({"paths":{}})", false, 0},
      {"id a number", R"({"paths":[{"id":1}]})", false, 0},
      {"url an object", R"({"paths":[{"id":"a","url":{}}]})", false, 0},
      {"guide not a string", R"({"paths":[{"id":"a","guides":["g",2]}]})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundledCatalogue got = decodeBundledCatalogue(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error().Message();
    if (c.ok) {
      EXPECT_EQ(got->size(), c.paths);
    } else {
      EXPECT_TRUE(base::IsJsonError(got.error())) << got.error().Message();
    }
  }
}

TEST(BundledCatalogueTest, ReadsAReplacementFileAndReportsOneThatDoesNotDecode) {
  char path[] = "/tmp/stridewell_catalogue_XXXXXX";
  // mkstemp creates the file under a unique name, so parallel runs don't collide. Its descriptor
  // is closed at once because the writes below open the file by name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The stream is a temporary, destroyed at the end of the statement; that flushes and closes
    // the file before it is read back.
    std::ofstream(path) << R"({"paths":[{"id":"mirror","url":"https://learning.norvale.net/m/"}]})";
  }
  bundledCatalogue mirror = readBundledCatalogue(path);
  ASSERT_TRUE(mirror.ok()) << mirror.error().Message();
  ASSERT_EQ(mirror->size(), 1u);
  EXPECT_EQ((*mirror)[0].url, "https://learning.norvale.net/m/");

  { std::ofstream(path) << "not json"; }
  bundledCatalogue bad = readBundledCatalogue(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("STRIDEWELL_CATALOGUE_FILE: "))
      << bad.error().Message();
  unlink(path);
  // The file was unlinked just above, so this read has to fail on opening, with the system's own
  // message in the error.
  bundledCatalogue missing = readBundledCatalogue(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);

  // A catalogue that did not decode makes the built-in source answer not found, with one Info
  // line each time it is asked.
  std::shared_ptr<sdk::log::MemorySink> sink;
  // The source is given the failed decode itself, not an empty catalogue, so it can log the
  // reason. The fetcher points at a port where this test starts no server, as the answer needs no
  // request.
  pathGuideSource source =
      bundledPathGuidesOver(std::make_shared<const bundledCatalogue>(bad), MemoryLogger(&sink),
                            std::make_shared<loopbackLearningFetcher>("http://127.0.0.1:1"));
  pathGuideAnswer a = source(base::Context(), "mirror", "", "");
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(LinesWith(*sink, R"("@message":"bundled path catalogue unavailable")",
                      R"("error":"STRIDEWELL_CATALOGUE_FILE: )"),
            1);
}

TEST(LearningPathHelpersTest, LastPathSegmentAndMatchesSource) {
  // The last non-empty segment is taken: "//a//" gives "a", while "/" has none and gives an empty
  // string, which the index reader below treats as no guide.
  const std::pair<const char*, const char*> segments[] = {
      {"/docs/x/guide-a/", "guide-a"},
      {"guide-b", "guide-b"},
      {"/", ""},
      {"", ""},
      {"//a//", "a"},
      {"a/b/c", "c"},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(lastPathSegment(in), want) << in;

  // An online guide matches under either of its two source names. The empty name matches nothing:
  // comparing plainly would let a guide with an empty alternate match a caller that named no
  // source.
  const assignmentGuideIdentity online = onlineAssignmentGuide("g");
  EXPECT_TRUE(online.matchesSource("online-cdn"));
  EXPECT_TRUE(online.matchesSource("interactive-tutorials"));
  EXPECT_FALSE(online.matchesSource("bundled"));
  EXPECT_FALSE(online.matchesSource(""));
  const assignmentGuideIdentity plain{.guide_id = "g", .guide_source = "bundled"};
  EXPECT_FALSE(plain.matchesSource(""));  // an empty alternate matches nothing either
}

TEST(PathIndexTest, IndexURLIsBuiltFromTheParsedPage) {
  struct Case {
    const char* page;
    const char* want;  // empty: an error
    const char* error;
  };
  // The scheme is matched without regard to case and kept as written. The path keeps its escapes,
  // so a%20b is neither decoded nor escaped twice. An https URL with an empty host gets the same
  // error as one that isn't https, and a bad escape fails already at parsing.
  const Case cases[] = {
      {"https://learning.norvale.net/docs/p", "https://learning.norvale.net/docs/p/index.json", ""},
      {"https://learning.norvale.net/docs/p/", "https://learning.norvale.net/docs/p/index.json",
       ""},
      {"https://learning.norvale.net", "https://learning.norvale.net/index.json", ""},
      // The query and fragment are dropped, not extended.
      {"https://learning.norvale.net/docs/p?lang=en#top",
       "https://learning.norvale.net/docs/p/index.json", ""},
      {"https://learning.norvale.net/docs/a%20b/",
       "https://learning.norvale.net/docs/a%20b/index.json", ""},
      {"HTTPS://learning.norvale.net/d/", "HTTPS://learning.norvale.net/d/index.json", ""},
      {"http://learning.norvale.net/docs/p", "", "path index url must be https"},
      {"https:///docs/p", "", "path index url must be https"},
      {"/docs/p", "", "path index url must be https"},
      {"https://example.org/docs/p", "", "path index host not allowed"},
      {"https://learning.norvale.net/%zz", "", "parse \"https://learning.norvale.net/%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    base::Result<std::string> got = pathIndexURL(c.page);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(PathIndexTest, ReadsEntriesInOrderSkippingFlaggedAndEmptyLinks) {
  countingDocsServer docs;
  // Of eight entries three survive. A true skip drops "hidden" and a false one keeps guide-b; the
  // link "/", the empty link, the entry without a link and the null give no segment. The second
  // guide-a is kept, so duplicates come through in the published order.
  docs.Serve("/docs/p/index.json", 200, R"([
    {"relpermalink": "/docs/p/guide-a/", "title": "A"},
    {"relpermalink": "/docs/p/hidden/", "params": {"norvale": {"skip": true}}},
    {"relpermalink": "/docs/p/guide-b/", "params": {"norvale": {"skip": false}, "other": 1}},
    {"relpermalink": "/"},
    {"relpermalink": ""},
    {"params": {}},
    null,
    {"relpermalink": "/docs/p/guide-a/"}
  ])");
  loopbackLearningFetcher fetcher(docs.Origin());
  base::Result<std::vector<std::string>> ids = resolveGuidesFromPathIndex(
      base::Context(), "https://learning.norvale.net/docs/p?x=1", fetcher);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"guide-a", "guide-b", "guide-a"}));
  EXPECT_EQ(docs.Hits("/docs/p/index.json"), 1);
}

// A failure yields an error, not a partial list: the body under /broken starts with a complete
// entry, yet nothing of it is returned.
TEST(PathIndexTest, FailuresAreReportedAndRedirectsNeverFollowed) {
  countingDocsServer docs;
  docs.Serve("/moved/index.json", 302, "", docs.Origin() + "/target/index.json");
  docs.Serve("/target/index.json", 200, R"([{"relpermalink":"/x/"}])");
  docs.Serve("/gone/index.json", 404, "{}");
  docs.Serve("/object/index.json", 200, R"({"relpermalink":"/x/"})");
  docs.Serve("/broken/index.json", 200, R"([{"relpermalink":"/x/"},)");
  docs.Serve("/typed/index.json", 200, R"([{"params":{"norvale":{"skip":"yes"}}}])");
  // As many spaces as the limit allows push the valid entry after them past it. The oversized body
  // is refused as a whole, not cut at the limit and parsed.
  docs.Serve("/huge/index.json", 200,
             "[" + std::string(kPathIndexMaxBytes, ' ') + R"({"relpermalink":"/x/"}])");
  struct Case {
    const char* page;
    const char* error;
    bool json_error;
  };
  const Case cases[] = {
      {"/moved", "status 302", false},
      {"/gone", "status 404", false},
      {"/object", "decode path index: not a JSON array", true},
      {"/broken", "decode path index: ", true},
      {"/typed", "decode path index: params.norvale.skip must be a boolean", true},
      {"/huge", "decode path index: body exceeds 2097152 bytes", true},
  };
  loopbackLearningFetcher fetcher(docs.Origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    base::Result<std::vector<std::string>> ids = resolveGuidesFromPathIndex(
        base::Context(), std::string("https://learning.norvale.net") + c.page, fetcher);
    ASSERT_FALSE(ids.ok());
    EXPECT_TRUE(ids.error().Message().starts_with(c.error)) << ids.error().Message();
    // Two kinds of failure are told apart: an unwanted HTTP status is not a JSON error, while a
    // body that can't be decoded is, and one that is too large counts as such.
    EXPECT_EQ(base::IsJsonError(ids.error()), c.json_error);
  }
  EXPECT_EQ(docs.Hits("/moved/index.json"), 1);
  // The target holds a valid index, so zero hits show that the 302 was reported and not followed.
  EXPECT_EQ(docs.Hits("/target/index.json"), 0);

  // The process's own client does not follow redirects either.
  base::Result<base::http::Response> direct =
      base::http::Client(
          base::http::ClientOptions{.redirects = base::http::RedirectPolicy::Never()})
          .Do(base::Context(), {.url = docs.Origin() + "/moved/index.json"});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(docs.Hits("/target/index.json"), 0);

  // A cancelled request context ends the fetch with the context's error.
  base::CancelFunc cancel;
  // The context is cancelled before the fetch starts, and the page's index is served and valid, so
  // cancellation alone can be the cause of the failure.
  base::Context ctx = base::Context().WithCancel(&cancel);
  cancel();
  base::Result<std::vector<std::string>> cancelled =
      resolveGuidesFromPathIndex(ctx, "https://learning.norvale.net/target", fetcher);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::Code::kCanceled)) << cancelled.error().Message();
}

TEST(AllowListedRedirectsTest, FollowsOnlyToAllowedHostsAndAtMostTen) {
  base::http::RedirectPolicy policy = allowListedRedirects();
  ASSERT_TRUE(policy.follows());
  const base::http::UrlOrigin first{"https", "learning.norvale.net"};
  struct Case {
    const char* next;
    int so_far;
    bool allowed;
  };
  // The number is that of the redirects already followed: with 9 behind it the tenth is allowed,
  // with 10 the eleventh is refused even to an allowed host. An allowed host over plain http is
  // refused as well.
  const Case cases[] = {
      {"https://learning-dev.norvale.net/p/manifest.json", 0, true},
      {"https://learning.norvale.net/p/manifest.json", 9, true},
      {"https://learning.norvale.net/p/manifest.json", 10, false},
      {"http://learning.norvale.net/p/manifest.json", 0, false},
      {"https://example.org/p/manifest.json", 0, false},
      {"http://127.0.0.1:9/p/manifest.json", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    base::Result<base::http::UrlOrigin> next = base::http::OriginOf(c.next);
    ASSERT_TRUE(next.ok());
    // The check is called directly with a made-up hop, so nothing goes over the network.
    base::Error err = policy.check()(base::http::RedirectHop{first, *next, c.next, c.so_far});
    EXPECT_EQ(err.ok(), c.allowed) << err.Message();
  }
}

TEST(BundledSourceTest, DecidesByTheFirstPathWithGuidesOrURL) {
  countingDocsServer docs;
  docs.Serve("/docs/indexed/index.json", 200,
             R"([{"relpermalink":"/docs/indexed/g1/"},{"relpermalink":"/docs/indexed/g2/"}])");
  docs.Serve("/docs/empty/index.json", 200, R"([{"relpermalink":"/"}])");
  docs.Serve("/docs/both/index.json", 200, R"([{"relpermalink":"/docs/both/from-index/"}])");
  docs.Serve("/docs/fails/index.json", 500, "");
  // An entry with neither guides nor a URL is passed over and the search goes on, which is why the
  // second "later" decides. Listed guides take precedence over a URL: "both" answers only-listed
  // and leaves its index unread.
  auto catalogue = std::make_shared<const bundledCatalogue>(decodeBundledCatalogue(R"({"paths":[
    {"id":"listed","guides":["a","b","a"]},
    {"id":"both","url":"https://learning.norvale.net/docs/both/","guides":["only-listed"]},
    {"id":"indexed","url":"https://learning.norvale.net/docs/indexed/","guides":[]},
    {"id":"empty","url":"https://learning.norvale.net/docs/empty/"},
    {"id":"fails","url":"https://learning.norvale.net/docs/fails/"},
    {"id":"later","guides":[]},
    {"id":"later","guides":["second-decides"]},
    {"id":"plain-http","url":"http://learning.norvale.net/docs/indexed/"}
  ]})"));
  ASSERT_TRUE(catalogue->ok());
  std::shared_ptr<sdk::log::MemorySink> sink;
  pathGuideSource source = bundledPathGuidesOver(
      catalogue, MemoryLogger(&sink), std::make_shared<loopbackLearningFetcher>(docs.Origin()));

  struct Case {
    const char* target;
    const char* track;
    const char* source;
    bool found;
    std::vector<std::string> ids;
    const char* error;
  };
  // Once an entry decides, the answer is found, even if its index is empty or fails: "fails" is
  // found with an error, while "unknown" is not found and has none. A track of a built-in path
  // gives found and empty, and a target source of another kind gives not found.
  const Case cases[] = {
      {"listed", "", "", true, {"a", "b", "a"}, ""},  // duplicates stay; the evaluator drops them
      {"listed", "", "bundled", true, {"a", "b", "a"}, ""},
      {"listed", "", "app-platform", false, {}, ""},
      {"listed", "", "online-cdn", false, {}, ""},
      {"both", "", "", true, {"only-listed"}, ""},
      {"indexed", "", "", true, {"g1", "g2"}, ""},
      {"empty", "", "", true, {}, ""},
      {"fails", "", "", true, {}, "status 500"},
      {"later", "", "", true, {"second-decides"}, ""},
      {"plain-http", "", "", true, {}, "path index url must be https"},
      {"listed", "track-1", "", true, {}, ""},
      {"unknown", "", "", false, {}, ""},
      {"unknown", "track-1", "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "/" + c.track + "/" + c.source);
    pathGuideAnswer a = source(base::Context(), c.target, c.track, c.source);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(Ids(a.guides), c.ids);
    // The whole message is compared, so the source must pass an index error on without adding to
    // it.
    EXPECT_EQ(a.err.Message(), c.error);
    for (const auto& g : a.guides) {
      EXPECT_EQ(g.guide_source, "bundled");
      EXPECT_EQ(g.alternate_source, "");
    }
  }
  EXPECT_EQ(docs.Hits("/docs/both/index.json"), 0);
  // Two entries point at this index, but "plain-http" is refused for its scheme before a request
  // is made, which leaves the one hit from "indexed".
  EXPECT_EQ(docs.Hits("/docs/indexed/index.json"), 1);
  EXPECT_EQ(LinesWith(*sink, R"("@message":"assignment track not found")",
                      R"("targetId":"listed","trackId":"track-1")"),
            1);
}

}  // namespace
}  // namespace plugin
