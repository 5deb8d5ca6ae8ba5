// Runs under ThreadSanitizer.
//
// The fetcher, the URL builder and the manifest enrichment, over the host emulator's HTTPS
// content server on loopback.
#include "pkg/plugin/package_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

// An empty string is how the builder refuses. The accepted rows show that slashes at the end of
// the base and around the path collapse to one, and that each segment is percent-encoded as UTF-8
// bytes, so "é" becomes %C3%A9. Dots matter only when they make up a whole segment: "a..b" and
// ".c" pass, while ".", ".." and their percent-encoded spellings in either letter case do not.
TEST(BuildPackageFileURLTest, JoinsCleanPartsAndRefusesOthers) {
  struct Case {
    std::string_view base, path, file, want;
  };
  // The row with a NUL byte passes its length of 3 explicitly. Built from the bare literal, the
  // view would end at the NUL and hold just "a", which is a clean path, and the row would test
  // nothing.
  const Case cases[] = {
      {"https://h/packages/", "guide", "manifest.json", "https://h/packages/guide/manifest.json"},
      {"https://h/packages///", "//a/b//", "manifest.json", "https://h/packages/a/b/manifest.json"},
      {"https://h/p", "my guide/é", "manifest.json", "https://h/p/my%20guide/%C3%A9/manifest.json"},
      {"https://h/p", "a..b/.c", "manifest.json", "https://h/p/a..b/.c/manifest.json"},
      {"https://h/p", "", "manifest.json", ""},
      {"https://h/p", "/", "manifest.json", ""},
      {"/", "a", "manifest.json", ""},
      {"https://h/p", "a", "", ""},
      {"https://h/p", "..", "manifest.json", ""},
      {"https://h/p", "a/../../etc", "manifest.json", ""},
      {"https://h/p", "a/./b", "manifest.json", ""},
      {"https://h/p", "a/%2e%2E/b", "manifest.json", ""},
      {"https://h/p", "a/%2e", "manifest.json", ""},
      {"https://h/p", "a?x=1", "manifest.json", ""},
      {"https://h/p", "a#top", "manifest.json", ""},
      {"https://h/p", "a\\..\\b", "manifest.json", ""},
      {"https://h/p", "a\nb", "manifest.json", ""},
      {"https://h/p", std::string_view("a\0b", 3), "manifest.json", ""},
      {"https://h/p", "a\x7f", "manifest.json", ""},
      {"https://h/p", "a", "../manifest.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.file));
    EXPECT_EQ(buildPackageFileURL(c.base, c.path, c.file), c.want);
  }
}

class PackageFetchTest : public routetest::RouteTest {
 protected:
  std::string Url(std::string_view path) { return up().content().base_url() + std::string(path); }
  packageFetchOptions Options() { return packageFetchOptionsFor(settings()); }
  packageRepositorySource Source() { return packageRepositorySourceFor(settings()); }
  // Reads the CA file as one text, for the option that takes the certificates themselves instead
  // of a path. A file that cannot be opened gives an empty string, so the caller has to check for
  // that.
  std::string ReadCa() {
    std::ifstream in(up().ca_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// One fetcher serves all rows, and an empty `reason` marks a row that must succeed. The rows run
// in order and some change the server's routes, so a new row must not count on the routes still
// being as set up here.
TEST_F(PackageFetchTest, AnswersTheBodyOrAClassifiedFailure) {
  // 102 bytes in all: 100 spaces and the two braces. A limit of 102 is therefore met exactly and
  // must pass, which shows the bound is inclusive, while a limit of 10 must fail.
  up().content().SetFile("/big.json", std::string(100, ' ') + "{}");
  up().content().SetRedirect("/moved", Url("/packages/first-dashboard/manifest.json"));
  up().content().SetRedirect("/other-host",
                             "https://127.0.0.1:" + std::to_string(up().content().port()) +
                                 "/packages/first-dashboard/manifest.json");
  up().content().SetRedirect("/plain",
                             "http://localhost:" + std::to_string(up().content().port()) + "/x");
  // Links /hop/0 to /hop/1 and so on up to /hop/10 to /hop/11, which makes eleven redirects before
  // a body is reached.
  for (int i = 0; i < 11; ++i) {
    up().content().SetRedirect("/hop/" + std::to_string(i), Url("/hop/" + std::to_string(i + 1)));
  }
  up().content().SetFile("/hop/11", "{\"eleven\":true}");
  const std::string manifest_path = "/packages/first-dashboard/manifest.json";

  struct Case {
    std::string name;
    std::string url;
    size_t max = 262144;
    std::string body;    // on success
    std::string reason;  // classified, on failure
    int status = 0;
    std::string message_start;
  };
  // The server's own port under the host that is not allowed. The server would answer there, so a
  // failure of that row comes from the host check and not from a missing listener.
  const std::string origin = "https://127.0.0.1:" + std::to_string(up().content().port());
  const Case cases[] = {
      {"ok", Url(manifest_path), 262144, "", "", 0, ""},
      {"404", Url("/packages/none/manifest.json"), 262144, "", "http-error", 404,
       "unexpected status 404"},
      {"over the bound", Url("/big.json"), 10, "", "response-too-large", 0,
       "response exceeded 10 bytes"},
      {"at the bound", Url("/big.json"), 102, std::string(100, ' ') + "{}", "", 0, ""},
      {"redirect within the host", Url("/moved"), 262144, "", "", 0, ""},
      {"redirect to another host", Url("/other-host"), 262144, "", "blocked-url", 0, "fetch "},
      {"redirect to http", Url("/plain"), 262144, "", "blocked-url", 0, "fetch "},
      {"ten redirects", Url("/hop/0"), 262144, "", "", 0, ""},
      {"eleven redirects", Url("/hop/0"), 262144, "", "network-error", 0, "fetch "},
      {"first hop on another host", origin + manifest_path, 262144, "", "blocked-url", 0,
       "fetch of "},
      {"first hop over http", "http://localhost:1/x", 262144, "", "blocked-url", 0, "fetch of "},
      {"unreachable", "https://localhost:1/packages/repository.json", 262144, "", "network-error",
       0, "fetch https://localhost:1/packages/repository.json: "},
      {"not a URL", "https://", 262144, "", "unexpected-error", 0, "build request: "},
  };
  // The ten-hop case ends at /hop/10; the eleven-hop one redirects once more from there.
  packageRepositoryFetcher fetch = defaultPackageRepositoryFetcher(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a file at /hop/10 the chain ends there, after the ten redirects of /hop/0 to /hop/9,
    // the highest number that is still followed.
    if (c.name == "ten redirects") {
      up().content().SetFile("/hop/10", "{\"ten\":true}");
    } else if (c.name == "eleven redirects") {
      // Undoes the file set by the row before, so that the chain again has its eleventh redirect.
      // This row relies on running after the ten-redirect one.
      up().content().SetRedirect("/hop/10", Url("/hop/11"));
    }
    // Earlier rows fetch the same manifest path with success. Without an empty request log, the
    // checks below that nothing was asked for would see those requests and fail.
    up().content().ClearRequests();
    base::Result<std::string> got = fetch(base::Context::Background(), c.url, c.max);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Rows that succeed without a `body` are checked by name further down, since their text is
      // either a file of the emulator or set inside this loop.
      if (!c.body.empty()) {
        EXPECT_EQ(*got, c.body);
      }
      if (c.name == "ten redirects") {
        EXPECT_EQ(*got, "{\"ten\":true}");
      }
      if (c.name == "ok" || c.name == "redirect within the host") {
        EXPECT_NE(got->find("\"first-dashboard\""), std::string::npos);
      }
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The fetcher returns a plain error, and the reason and status are derived from it afterwards.
    // The start of the message tells the stages apart: "fetch of " for a first URL refused
    // outright, and "fetch " followed by the URL for a failure on the way.
    const guideProxyDiagnostic d = classifyGuideProxyError(got.error());
    EXPECT_EQ(d.reason, c.reason) << got.error().Message();
    EXPECT_EQ(d.upstream_status, c.status);
    EXPECT_TRUE(got.error().Message().starts_with(c.message_start)) << got.error().Message();
    if (c.name == "redirect to another host") {
      // Refused before it was made: the target was never asked for.
      EXPECT_TRUE(up().content().RequestsTo("GET", manifest_path).empty());
    }
    // The first URL has to be checked before any connection is used, so not even one request may
    // show up in the server's log.
    if (c.name == "first hop on another host") {
      EXPECT_TRUE(up().content().Requests().empty());
    }
  }
}

TEST_F(PackageFetchTest, EndsAtItsOwnLimitOrTheContextsDeadline) {
  // The delay of 3 s is far above both limits of 200 ms used below, so each fetch can end in time
  // only through the limit under test.
  up().content().InjectFault({"GET", "/slow"}, 2, {.delay = std::chrono::seconds(3)});
  packageFetchOptions opts = Options();
  opts.timeout = std::chrono::milliseconds(200);
  // The background context has no deadline, which leaves the fetcher's own timeout as the only
  // short limit.
  base::Result<std::string> own =
      defaultPackageRepositoryFetcher(opts)(base::Context::Background(), Url("/slow"), 1024);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(classifyGuideProxyError(own.error()).reason, "timeout") << own.error().Message();

  // The reverse case: the fetcher keeps its configured timeout and the caller's context expires
  // first. Both ways must classify alike, because the enrichment depends on it to count a fetch
  // cut off by its budget as "timeout".
  base::Result<std::string> caller = defaultPackageRepositoryFetcher(Options())(
      base::Context::Background().WithTimeout(std::chrono::milliseconds(200)), Url("/slow"), 1024);
  ASSERT_FALSE(caller.ok());
  EXPECT_EQ(classifyGuideProxyError(caller.error()).reason, "timeout") << caller.error().Message();
}

TEST_F(PackageFetchTest, TrustsOnlyTheStoreItIsGiven) {
  const std::string url = Url("/packages/repository.json");
  packageFetchOptions system = Options();
  system.ca_file.clear();  // the system's CAs, which do not know the emulator's
  base::Result<std::string> refused =
      defaultPackageRepositoryFetcher(system)(base::Context::Background(), url, 1 << 20);
  ASSERT_FALSE(refused.ok());
  // A certificate that is not trusted ends the TLS handshake before any HTTP answer exists, so it
  // must show as a network error and not as a status.
  EXPECT_TRUE(base::http::IsNetworkError(refused.error())) << refused.error().Message();

  // Copied from `system`, whose CA file is already cleared. The text in `ca_pem` is thus the only
  // source that can make the emulator's certificate acceptable.
  packageFetchOptions pem = system;
  pem.ca_pem = ReadCa();
  // Stops here if the CA file could not be read. Otherwise the next fetch would fail for lack of a
  // certificate and look like a fault in how `ca_pem` is handled.
  ASSERT_FALSE(pem.ca_pem.empty());
  EXPECT_TRUE(defaultPackageRepositoryFetcher(pem)(base::Context::Background(), url, 1 << 20).ok());
  EXPECT_TRUE(
      defaultPackageRepositoryFetcher(Options())(base::Context::Background(), url, 1 << 20).ok());
}

// Gives the answer as text, so that comparisons also cover member order, escaping and number
// format, which a comparison of fields would miss.
std::string Encoded(const PackageRecommendationsResponse& r) {
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, r);
  return out;
}

TEST_F(PackageFetchTest, EnrichesTargetedPackagesAndCountsEachFailure) {
  // Ends with a slash on purpose: the index URL is this plus "repository.json", and the "baseUrl"
  // expected below is exactly this string again.
  const std::string base = Url("/packages/edge-cases/");
  base::Result<packageRepositoryFetch> got = fetchAndParsePackageRepository(
      base::Context::Background(), base + "repository.json", Source());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Manifests that fail do not make the result partial. That flag is kept for the budget, which
  // these quick fetches do not use up.
  EXPECT_FALSE(got->partial);
  // The manifest after decoding and encoding again: names in sorted order at every level, <, > and
  // & escaped, and numbers such as -0 and 1e+21 in one fixed form. It is expected twice, because
  // "moved" redirects to the manifest of "unsorted".
  const std::string manifest =
      R"({"alpha":[{"k1":"\u003c\u0026\u003e","k2":"v"},3],"big":12345678901234567000,)"
      R"("exact":1.5,"huge":1e+21,"negativeZero":-0,)"
      R"("tiny":1e-7,"title":"A repeated member keeps its last value: \u003c\u0026\u003e\u2028",)"
      R"("zeta":{"a":1,"b":2,"c":{"x":null,"y":true}}})";
  // The failure counts follow from the list: "elsewhere" and "plain-http" are the two blocked
  // URLs, "no-manifest" the HTTP error, "array-manifest" and "null-manifest" the two invalid JSON
  // bodies, and "dot-segments" the invalid URL. Each of these packages stays in the answer, just
  // without a "manifest" member.
  EXPECT_EQ(
      Encoded(got->response),
      R"({"diagnostics":{"outcome":"degraded","cacheAgeMs":0,"manifestFailures":)"
      R"({"blocked-url":2,"http-error":1,"invalid-json":2,"invalid-url":1}},)"
      R"("baseUrl":")" +
          base +
          R"(","packages":[)"
          R"({"id":"array-manifest","path":"array-manifest","title":"A manifest that is an array",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/a"}}},)"
          R"({"id":"dot-segments","path":"../../packages/first-dashboard",)"
          R"("title":"A path that steps out of the repository","type":"guide",)"
          R"("targeting":{"match":{"urlPrefix":"/f"}}},)"
          R"({"id":"elsewhere","path":"elsewhere","title":"A manifest redirected to another host",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/d"}}},)"
          R"({"id":"moved","path":"moved","title":"A manifest redirected within the host",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/c"}},"manifest":)" +
          manifest +
          "},"
          R"({"id":"no-manifest","path":"no-manifest","title":"A package whose folder has no manifest",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/b"}}},)"
          R"({"id":"null-manifest","path":"null-manifest","title":"A manifest that is null",)"
          R"("type":"guide","targeting":{"match":null}},)"
          R"({"id":"plain-http","path":"plain-http","title":"A manifest redirected to plain http",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/e"}}},)"
          R"({"id":"unsorted","path":"unsorted","title":"Members out of order \u003c\u0026\u003e",)"
          R"("description":"A manifest whose members, nested ones too, come out sorted.",)"
          R"("type":"guide","targeting":{"match":{"urlPrefix":"/explore",)"
          R"("note":"\u003c\u0026\u003e\u2028"}},"manifest":)" +
          manifest +
          "},"
          R"({"id":"untargeted","path":"untargeted","title":"No targeting, so no manifest is fetched",)"
          R"("type":"guide"}]})");
  // No request leaves for an untargeted package or a refused path; the hop to another host is
  // never made, so the redirect target is read twice (itself and through "moved").
  EXPECT_TRUE(up().content().RequestsTo("GET", "/packages/edge-cases/untargeted/").empty());
  EXPECT_TRUE(up().content().RequestsTo("GET", "/packages/first-dashboard/").empty());
  EXPECT_EQ(up().content().RequestsTo("GET", "/packages/edge-cases/unsorted/").size(), 2u);
}

TEST_F(PackageFetchTest, URLsThatCannotBeUsedAreCountedWithoutAFetch) {
  // Atomic because the fetcher runs on the threads of the enrichment, not on the test's own.
  std::atomic<int> calls{0};
  // A stand-alone fetcher that succeeds for any URL. Whatever is refused in this test is therefore
  // refused by the enrichment itself, before the fetcher gets a say.
  packageRepositorySource source{
      settings().allowed_learning_hosts,
      [&calls](const base::Context&, std::string_view, size_t) -> base::Result<std::string> {
        ++calls;
        return std::string("{}");
      }};
  // An empty targeting is enough: its presence, not its content, makes a package one whose
  // manifest is fetched.
  auto targeted = [](std::string id, std::string path) {
    PackageEntry p;
    p.id = std::move(id);
    p.path = std::move(path);
    p.targeting = PackageTargeting{};
    return p;
  };
  // One clean path, one that climbs out of the repository and one with no segment at all. The list
  // is used for all three calls below, and the first leaves it without manifests.
  std::vector<PackageEntry> packages = {targeted("a", "a"), targeted("b", "b/../../c"),
                                        targeted("c", "/")};
  guideProxyDiagnostic d;
  EXPECT_FALSE(enrichPackagesWithManifests(
      base::Context::Background(),
      "https://127.0.0.1:" + std::to_string(up().content().port()) + "/packages/", packages, source,
      d));
  // The URL is built before its host is checked. So only "a" gets as far as "blocked-url", while
  // the other two count as "invalid-url" although their host is not allowed either.
  EXPECT_EQ(d.manifest_failures,
            (std::map<std::string, int64_t>{{"blocked-url", 1}, {"invalid-url", 2}}));
  EXPECT_EQ(calls.load(), 0);

  // On an allowed host only the clean path is fetched; an empty base or list fetches nothing.
  guideProxyDiagnostic allowed;
  EXPECT_FALSE(enrichPackagesWithManifests(base::Context::Background(), Url("/packages/"), packages,
                                           source, allowed));
  EXPECT_EQ(allowed.manifest_failures, (std::map<std::string, int64_t>{{"invalid-url", 2}}));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(packages[0].manifest.has_value());
  EXPECT_EQ(packages[0].manifest->Encode(), "{}");
  guideProxyDiagnostic none;
  // An empty base returns without counting anything, although no URL could be built from it. The
  // call count stays at the 1 of the call before.
  EXPECT_FALSE(
      enrichPackagesWithManifests(base::Context::Background(), "", packages, source, none));
  EXPECT_TRUE(none.manifest_failures.empty());
  EXPECT_EQ(calls.load(), 1);
}

// The rows share one URL and replace the file behind it. Their messages are compared by prefix,
// because the text after "parse repository.json: " depends on the JSON parser.
TEST_F(PackageFetchTest, RepositoryFailuresKeepTheirCause) {
  packageRepositorySource source = Source();
  const std::string url = Url("/packages/repository.json");
  struct Case {
    std::string name;
    std::string body;  // empty: the file is hidden
    std::string message;
    std::string reason;
  };
  // The oversized row has one space less than the limit plus two braces, so 5,242,881 bytes, a
  // single byte too many. Its body is valid JSON apart from that, so only the size can be the
  // cause.
  const Case cases[] = {
      {"null", "null", "repository.json must be an object", "invalid-json"},
      {"array", "[]", "parse repository.json: ", "invalid-json"},
      {"entry of another type", R"({"a":1})", "parse repository.json: ", "invalid-json"},
      {"malformed", "{", "parse repository.json: ", "invalid-json"},
      {"over 5 MiB", std::string(kPackageIndexMaxBytes - 1, ' ') + "{}",
       "response exceeded 5242880 bytes", "response-too-large"},
      {"absent", "", "unexpected status 404", "http-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body stands for a missing file, not for an empty one. No row tests an empty index.
    if (c.body.empty()) {
      up().content().HideFile("/packages/repository.json");
    } else {
      up().content().SetFile("/packages/repository.json", c.body);
    }
    base::Result<packageRepositoryFetch> got =
        fetchAndParsePackageRepository(base::Context::Background(), url, source);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
    EXPECT_EQ(classifyGuideProxyError(got.error()).reason, c.reason);
  }
  // Two spaces fewer than the limit plus the braces make exactly 5,242,880 bytes, which must be
  // accepted. Setting the file also brings back the path that the last row hid.
  up().content().SetFile("/packages/repository.json",
                         std::string(kPackageIndexMaxBytes - 2, ' ') + "{}");
  base::Result<packageRepositoryFetch> at_limit =
      fetchAndParsePackageRepository(base::Context::Background(), url, source);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  // An empty object is a valid index without packages: the list is written as [] and the outcome
  // is "ok", with no failure members at all.
  EXPECT_EQ(Encoded(at_limit->response),
            R"({"diagnostics":{"outcome":"ok","cacheAgeMs":0},"baseUrl":")" + Url("/packages/") +
                R"(","packages":[]})");

  // The index URL gets a host check of its own ahead of the fetcher. Its error classifies as
  // "unexpected-error", unlike the "blocked-url" that the fetcher gives for the same kind of host.
  base::Result<packageRepositoryFetch> other_host = fetchAndParsePackageRepository(
      base::Context::Background(),
      "https://127.0.0.1:" + std::to_string(up().content().port()) + "/packages/repository.json",
      source);
  ASSERT_FALSE(other_host.ok());
  EXPECT_EQ(other_host.error().Message(), "package repository host not allowed");
  EXPECT_EQ(classifyGuideProxyError(other_host.error()).reason, "unexpected-error");
}

// 60 targeted packages whose manifests take 1.2 s each: 16 fetches start at once, 16 more as
// they end at 1.2 s and again at 2.4 s; the budget ends at 3 s, cutting the third round.
TEST_F(PackageFetchTest, TheBudgetStopsTheFetchesAfterThreeSeconds) {
  packageRepositorySource source = Source();
  // The counters are shared pointers because the wrapper below is stored in a std::function and
  // holds its own shares of them.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // When each manifest fetch started and ended (steady clock).
  struct timing {
    std::mutex mu;
    std::vector<
        std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        fetches;
  };
  auto times = std::make_shared<timing>();
  // The capture copies the original fetcher before the assignment replaces it. The wrapper
  // therefore calls the real one and not itself.
  source.fetcher = [real = source.fetcher, in_flight, most, calls, times](
                       const base::Context& ctx, std::string_view url,
                       size_t max) -> base::Result<std::string> {
    // The index passes through this wrapper too. It is left out of the calls and times, and it
    // cannot raise the peak, since it is over before the first manifest is requested.
    const bool manifest = url.ends_with("/manifest.json");
    const auto start = std::chrono::steady_clock::now();
    if (manifest) ++*calls;
    const int now = ++*in_flight;
    int seen = most->load();
    // Raises the recorded peak without a lock. A failed exchange loads the current peak into
    // `seen`, so the loop ends either when this value is stored or when another thread has stored
    // one at least as high.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    base::Result<std::string> r = real(ctx, url, max);
    // Cut-off fetches are recorded as well, so the list holds one entry for each manifest call.
    if (manifest) {
      std::lock_guard<std::mutex> lock(times->mu);
      times->fetches.emplace_back(start, std::chrono::steady_clock::now());
    }
    --*in_flight;
    return r;
  };
  base::Result<packageRepositoryFetch> got = fetchAndParsePackageRepository(
      base::Context::Background(), Url("/packages/generated/n60-m1200/repository.json"), source);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->partial);
  const guideProxyDiagnostic& d = *got->response.diagnostics;
  EXPECT_EQ(d.outcome, "degraded");
  EXPECT_TRUE(d.budget_exhausted);
  // Holds for a slow machine too: whichever round is running when the budget ends fills all 16
  // slots, and those fetches are the ones that time out.
  EXPECT_EQ(d.manifest_failures, (std::map<std::string, int64_t>{{"timeout", 16}}));
  int with_manifest = 0;
  for (const PackageEntry& p : got->response.packages) with_manifest += p.manifest ? 1 : 0;
  EXPECT_EQ(got->response.packages.size(), 60u);
  // Every fetch that started either brought its manifest or was counted as a time-out; the
  // packages never started got neither.
  EXPECT_EQ(calls->load(), with_manifest + 16);
  // Checks both sides of the limit: never more than 16 at once, and the slots really are used in
  // parallel.
  EXPECT_EQ(most->load(), kManifestSlots);
  EXPECT_EQ(in_flight->load(), 0);
  // The content server holds each manifest 1.2 s, so a third round starts at 2.4 s at the
  // earliest and cannot end within the 3 s budget. The first two rounds end within it unless
  // the machine is too busy to keep them (a sanitizer build under load): then the second round
  // runs into the budget too.
  std::lock_guard<std::mutex> lock(times->mu);
  // Pairs sort by start time first, so the front 32 entries are the first two rounds of 16 and
  // entry 0 is the earliest start.
  std::sort(times->fetches.begin(), times->fetches.end());
  bool kept_the_rounds = times->fetches.size() >= 32;
  // Each of the 32 must have ended within 2.95 s of the first start, 50 ms short of the budget.
  // Closer to 3 s it would be unclear whether the fetch or the budget came first.
  for (size_t i = 0; kept_the_rounds && i < 32; ++i) {
    kept_the_rounds =
        times->fetches[i].second - times->fetches[0].first < std::chrono::milliseconds(2950);
  }
  if (kept_the_rounds) {
    // Two full rounds of 16 bring 32 manifests, and the 16 fetches of the third round are started
    // but cut off, which makes 48 calls.
    EXPECT_EQ(with_manifest, 32);
    EXPECT_EQ(calls->load(), 48);  // 12 never started
  } else {
    // The weaker bounds for a busy machine: the first round has ended in time, and a third one
    // cannot.
    EXPECT_GE(with_manifest, 16);
    EXPECT_LE(with_manifest, 32);
    std::cerr << "the fetches did not keep their 1.2 s rounds: exact counts not checked\n";
  }
}

}  // namespace
}  // namespace plugin
