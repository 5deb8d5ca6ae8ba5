// Runs under ThreadSanitizer.
//
// "/package-recommendations" and its process-wide cache, over the host emulator's HTTPS
// content server: the failure table byte for byte, one shared refresh for simultaneous first
// requests, waiters that leave on their own deadline, and the lifetimes on a moved clock.
#include "pkg/plugin/package_recommendations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using routetest::RouteAnswer;

constexpr char kRoute[] = "/package-recommendations";

class PackageRecommendationsTest : public routetest::RouteTest {
 protected:
  std::string Url(std::string_view path) { return up().content().base_url() + std::string(path); }
  std::string OtherHostUrl(std::string_view path) {
    // The same content server under its IP address. The tests rely on this host not being among
    // the allowed ones.
    return "https://127.0.0.1:" + std::to_string(up().content().port()) + std::string(path);
  }
  // Counts how often the index was really fetched, which is how the tests tell a cached answer
  // from a new refresh.
  size_t IndexGets(std::string_view path = "/packages/repository.json") {
    return up().content().RequestsTo("GET", path).size();
  }
  // A cache over the repository at `url`, with the fetch limit `timeout`.
  std::shared_ptr<packageCache> CacheFor(
      std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(5),
      const base::Clock& clock = base::Clock::Real()) {
    // The fixture's own options with the time limit replaced, so the other fetch settings match
    // those of the route.
    packageFetchOptions opts = packageFetchOptionsFor(settings());
    opts.timeout = timeout;
    packageRepositorySource source{settings().allowed_learning_hosts,
                                   defaultPackageRepositoryFetcher(opts)};
    // The URL and the source are captured by value, because the cache keeps this function after
    // CacheFor has returned. The clock is kept by reference and must outlive the cache.
    return std::make_shared<packageCache>(
        [url = std::move(url), source](const base::Context& ctx) {
          return fetchAndParsePackageRepository(ctx, url, source);
        },
        clock);
  }
  // Sends a request through the real serving function but over the given cache, so a test can
  // choose the URL, time limit and clock without touching the cache of the process.
  RouteAnswer CallCache(packageCache& cache, std::string_view method = "GET") {
    return CallHandler(
        [&cache](App& app, ResponseWriter& w, const Request& r) {
          servePackageRecommendations(cache, app.ctxLogger(r.ctx), w, r);
        },
        method, kRoute);
  }
};

// Runs each failure twice over a fresh cache: the first answer is compared byte for byte, the
// second must be the same failure served as a hit. The host that is refused up front gives
// "unexpected-error", because that check returns a plain error, while a refused redirect gives
// "blocked-url".
TEST_F(PackageRecommendationsTest, EveryFailureIsA503WithItsDiagnosticFirstAndIsCached) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void()> arrange;
    std::string diagnostics;
    // The path whose requests are counted. It has to match the URL of the case, so the time-out
    // case names its own.
    std::string index_path = "/packages/repository.json";
    // Short only where the time-out is the case: a TLS handshake under a sanitizer on a busy
    // machine can take longer than half a second.
    std::chrono::milliseconds timeout{5000};
  };
  const std::vector<Case> cases = {
      {"host not allowed", OtherHostUrl("/packages/repository.json"), [] {},
       R"({"outcome":"error","reason":"unexpected-error","cache":"refresh","cacheAgeMs":0})"},
      {"unreachable", "https://localhost:1/packages/repository.json", [] {},
       R"({"outcome":"error","reason":"network-error","cache":"refresh","cacheAgeMs":0})"},
      {"timed out", Url("/packages/generated/n1-i3000/repository.json"), [] {},
       R"({"outcome":"error","reason":"timeout","cache":"refresh","cacheAgeMs":0})",
       "/packages/generated/n1-i3000/repository.json", std::chrono::milliseconds(500)},
      {"status not 200", Url("/packages/repository.json"),
       [this] { up().content().HideFile("/packages/repository.json"); },
       R"({"outcome":"error","reason":"http-error","upstreamStatus":404,"cache":"refresh",)"
       R"("cacheAgeMs":0})"},
      {"status 500", Url("/packages/repository.json"),
       [this] {
         // Unlike the hidden file, this gives a server error. Both end as "http-error" and differ
         // in upstreamStatus.
         up().content().InjectFault({"GET", "/packages/repository.json"}, 1, {.status = 500});
       },
       R"({"outcome":"error","reason":"http-error","upstreamStatus":500,"cache":"refresh",)"
       R"("cacheAgeMs":0})"},
      {"over 5 MiB", Url("/packages/repository.json"),
       [this] {
         // Two braces and the limit less one in spaces make exactly one byte more than the limit.
         // The text is still valid JSON, so the size alone can fail it.
         up().content().SetFile("/packages/repository.json",
                                "{}" + std::string(kPackageIndexMaxBytes - 1, ' '));
       },
       R"({"outcome":"error","reason":"response-too-large","cache":"refresh","cacheAgeMs":0})"},
      {"null", Url("/packages/repository.json"),
       [this] { up().content().SetFile("/packages/repository.json", "null"); },
       R"({"outcome":"error","reason":"invalid-json","cache":"refresh","cacheAgeMs":0})"},
      {"array", Url("/packages/repository.json"),
       [this] { up().content().SetFile("/packages/repository.json", "[{}]"); },
       R"({"outcome":"error","reason":"invalid-json","cache":"refresh","cacheAgeMs":0})"},
      {"entry not an object", Url("/packages/repository.json"),
       [this] { up().content().SetFile("/packages/repository.json", R"({"a":"b"})"); },
       R"({"outcome":"error","reason":"invalid-json","cache":"refresh","cacheAgeMs":0})"},
      {"redirect to another host", Url("/packages/repository.json"),
       [this] {
         // The first URL passes the host check, so the refusal has to come from the fetch when it
         // meets the redirect.
         up().content().SetRedirect("/packages/repository.json",
                                    OtherHostUrl("/packages/edge-cases/repository.json"));
       },
       R"({"outcome":"error","reason":"blocked-url","cache":"refresh","cacheAgeMs":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content server is shared by the cases. Without this the file hidden or replaced for one
    // case would still be in force in the next, and the request counts would add up.
    up().content().ClearOverrides();
    up().content().ClearRequests();
    c.arrange();
    auto cache = CacheFor(c.url, c.timeout);
    RouteAnswer first = CallCache(*cache);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, R"({"diagnostics":)" + c.diagnostics +
                              R"(,"error":"package-index-unavailable"})" + "\n");
    // The whole header list is compared, which also proves that no "Retry-After" is sent.
    EXPECT_EQ(first.HeaderLines(), "Content-Type: application/json\n");
    // The same failure again, from the cache, without a second fetch.
    const size_t gets = IndexGets(c.index_path);
    RouteAnswer again = CallCache(*cache);
    EXPECT_EQ(again.status, 503);
    std::string hit = c.diagnostics;
    // The text replaced, `"cache":"refresh"`, is 17 characters long. The diagnostics are otherwise
    // the same as in the first answer.
    hit.replace(hit.find(R"("cache":"refresh")"), 17, R"("cache":"hit")");
    const size_t age = hit.find(R"("cacheAgeMs":0)");
    ASSERT_NE(age, std::string::npos);
    // Compared up to the age and no further, since this cache runs on the real clock and the age
    // of the hit is not known beforehand.
    EXPECT_TRUE(again.body.starts_with(R"({"diagnostics":)" + hit.substr(0, age))) << again.body;
    EXPECT_EQ(IndexGets(c.index_path), gets);
  }
  // The client gets a reason code, while the error itself goes to the debug log, which must not be
  // lost.
  EXPECT_FALSE(LogEntries("package recommendations unavailable").empty());
}

// The method is compared with its case, so "get" is refused like the others, and HEAD is not
// treated as a GET.
TEST_F(PackageRecommendationsTest, OtherMethodsArePlainText405s) {
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "get"}) {
    SCOPED_TRACE(method);
    RouteAnswer a = Call(method, kRoute);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "Method not allowed\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The method is checked before the cache is asked, so a refused call must not start a refresh.
  EXPECT_TRUE(up().content().Requests().empty());
}

// Uses the cache of the process through the route itself. The first call fills it and the second
// must be answered without another index fetch.
TEST_F(PackageRecommendationsTest, TheRouteServesTheRepositoryThenItsCachedCopy) {
  // No identity is needed: a call without a user or token is served.
  RouteAnswer first = Call("GET", kRoute, {}, {.user = "", .id_token = ""});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string base = Url("/packages/");
  EXPECT_TRUE(first.body.starts_with(
      R"({"diagnostics":{"outcome":"ok","cache":"refresh","cacheAgeMs":0},"baseUrl":")" + base +
      R"(","packages":[{"id":"alert-rule-basics","path":"alert-rule-basics",)"))
      << first.body;
  auto body = base::ParseJson(first.body);
  ASSERT_TRUE(body.ok());
  std::map<std::string, bool> manifests;
  for (const base::Json& p : body->Find("packages")->items()) {
    manifests[p.StringAt("id")] = p.Find("manifest") != nullptr;
  }
  // explore-logs has no manifest although the outcome is "ok": a package without targeting is
  // skipped and not counted as a failure.
  EXPECT_EQ(manifests, (std::map<std::string, bool>{{"alert-rule-basics", true},
                                                    {"explore-logs", false},
                                                    {"first-dashboard", true},
                                                    {"observability-basics", true}}));

  RouteAnswer second = Call("GET", kRoute);
  ASSERT_EQ(second.status, 200);
  const std::string prefix = R"({"diagnostics":{"outcome":"ok","cache":"hit","cacheAgeMs":)";
  ASSERT_TRUE(second.body.starts_with(prefix)) << second.body;
  // Everything after the diagnostics is the same bytes.
  EXPECT_EQ(second.body.substr(second.body.find(R"(,"baseUrl")")),
            first.body.substr(first.body.find(R"(,"baseUrl")")));
  EXPECT_EQ(IndexGets(), 1u);
}

// Holds the index request at the server, so that one caller is stuck in the refresh while the
// other nine gather behind it. Releasing it must give ten good answers from one fetch.
TEST_F(PackageRecommendationsTest, SimultaneousFirstRequestsShareOneRefresh) {
  packageCache& cache = *process().packages;
  up().content().Hold({"GET", "/packages/repository.json"});
  constexpr int kCallers = 10;
  // Sized beforehand, so each thread writes to an element of its own and the vector does not move.
  // The answers are read after the threads are joined.
  std::vector<RouteAnswer> answers(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { answers[i] = Call("GET", kRoute); });
  }
  ASSERT_TRUE(up().content().WaitForHeld(1, std::chrono::seconds(10)));
  // Polls up to 1000 times with 5 ms between, about five seconds. The caller running the refresh
  // is not a waiter, hence nine and not ten.
  for (int i = 0; i < 1000 && cache.Waiters() < kCallers - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(cache.Waiters(), kCallers - 1);

  // A waiter with a deadline of its own leaves while the refresh goes on.
  RouteAnswer impatient = Call("GET", kRoute, {}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(impatient.status, 503);
  EXPECT_EQ(impatient.body,
            R"({"diagnostics":{"outcome":"error","reason":"timeout","cacheAgeMs":0},)"
            R"("error":"package-index-unavailable"})"
            "\n");
  EXPECT_TRUE(cache.Refreshing());
  // The one that left has taken itself off the count, which is back at nine, and the refresh has
  // not been cancelled by it.
  EXPECT_EQ(cache.Waiters(), kCallers - 1);

  up().content().ReleaseHeld();
  for (std::thread& t : callers) t.join();
  std::map<std::string, int> states;
  std::string rest;
  for (const RouteAnswer& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    auto body = base::ParseJson(a.body);
    ASSERT_TRUE(body.ok());
    ++states[body->Find("diagnostics")->StringAt("cache")];
    // Waiters report age 0 as the leader does, however long they waited, because the result is new
    // to them.
    EXPECT_EQ(body->Find("diagnostics")->Find("cacheAgeMs")->text(), "0");
    const std::string tail = a.body.substr(a.body.find(R"(,"baseUrl")"));
    if (rest.empty()) rest = tail;
    EXPECT_EQ(tail, rest);
  }
  // One "refresh" and nine "shared": a "hit" here would mean that a caller arrived after the
  // result was stored.
  EXPECT_EQ(states, (std::map<std::string, int>{{"refresh", 1}, {"shared", kCallers - 1}}));
  EXPECT_EQ(IndexGets(), 1u);
  for (const char* manifest :
       {"/packages/first-dashboard/manifest.json", "/packages/alert-rule-basics/manifest.json",
        "/packages/paths/observability-basics/manifest.json"}) {
    // Sharing covers the manifests as well: ten callers cause one request for each of these three,
    // not ten.
    EXPECT_EQ(up().content().RequestsTo("GET", manifest).size(), 1u) << manifest;
  }
  EXPECT_TRUE(up().content().RequestsTo("GET", "/packages/explore-logs/").empty());

  RouteAnswer after = Call("GET", kRoute);
  EXPECT_TRUE(after.body.starts_with(R"({"diagnostics":{"outcome":"ok","cache":"hit",)"))
      << after.body;
  EXPECT_EQ(IndexGets(), 1u);
  EXPECT_FALSE(cache.Refreshing());
}

// A result whose manifest budget ran out lives 15 minutes: a hit just before, a refresh at
// 15:00. Its manifests took 1.2 s each, so the 3-second budget fetched 32 of 60.
TEST_F(PackageRecommendationsTest, APartialResultLivesFifteenMinutes) {
  // Declared before the cache, which keeps a reference to it, so it is destroyed after it. The
  // cache alone gets this clock, and the fetches still take real time.
  base::FakeClock clock;
  const std::string path = "/packages/generated/n60-m1200/repository.json";
  auto cache = CacheFor(Url(path), std::chrono::seconds(5), clock);
  base::Result<packageRecommendations> first = cache->Get(base::Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // With 16 fetches at a time, two rounds end at 1.2 s and 2.4 s and give 32 manifests. The third
  // round is cut off at 3 s and counts as 16 time-outs. The last 12 are never started and appear
  // in no count.
  EXPECT_EQ(first->diagnostics->ToJson(),
            R"({"outcome":"degraded","cache":"refresh","cacheAgeMs":0,)"
            R"("manifestFailures":{"timeout":16},"budgetExhausted":true})");
  // How many manifests made it depends on how fast the fetches ran (32 on an idle machine; the
  // budget test pins the count): what matters here is that the result is partial.
  int with_manifest = 0;
  for (const PackageEntry& p : first->packages()) with_manifest += p.manifest ? 1 : 0;
  EXPECT_GE(with_manifest, 16);
  EXPECT_LT(with_manifest, 60);

  clock.Advance(std::chrono::minutes(15) - std::chrono::milliseconds(1));
  base::Result<packageRecommendations> hit = cache->Get(base::Context::Background());
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->diagnostics->cache, "hit");
  // Fifteen minutes are 900,000 ms, and the clock stands one millisecond before that.
  EXPECT_EQ(hit->diagnostics->cache_age_ms, 899'999);
  EXPECT_EQ(hit->repository, first->repository);  // the same shared result, not a copy
  EXPECT_EQ(IndexGets(path), 1u);

  // The age is now exactly 15 minutes. A hit needs an age below the lifetime, so this call must
  // refresh.
  clock.Advance(std::chrono::milliseconds(1));
  base::Result<packageRecommendations> refreshed = cache->Get(base::Context::Background());
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->diagnostics->cache, "refresh");
  EXPECT_EQ(IndexGets(path), 2u);
}

// Two caches on one clock: the first shows that a complete result outlives the 15 minutes of a
// partial one, the second that a failure is kept just as long as a success.
TEST_F(PackageRecommendationsTest, CompleteResultsAndFailuresLiveSixHours) {
  base::FakeClock clock;
  auto complete = CacheFor(Url("/packages/repository.json"), std::chrono::seconds(5), clock);
  ASSERT_TRUE(complete->Get(base::Context::Background()).ok());
  clock.Advance(std::chrono::minutes(15));
  base::Result<packageRecommendations> hit = complete->Get(base::Context::Background());
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->diagnostics->cache, "hit");
  EXPECT_EQ(hit->diagnostics->cache_age_ms, 900'000);
  // Brings the total to exactly six hours since the fetch. The hit in between has not extended the
  // lifetime, as a hit leaves fetchedAt alone.
  clock.Advance(std::chrono::hours(6) - std::chrono::minutes(15));
  EXPECT_EQ(complete->Get(base::Context::Background())->diagnostics->cache, "refresh");
  EXPECT_EQ(IndexGets(), 2u);

  // Starts the counts at zero for the second half, so the numbers below belong to the failing
  // cache.
  up().content().ClearRequests();
  up().content().HideFile("/packages/repository.json");
  auto failing = CacheFor(Url("/packages/repository.json"), std::chrono::seconds(5), clock);
  base::Result<packageRecommendations> failed = failing->Get(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  up().content().ClearOverrides();  // the repository is back, but the failure is remembered
  clock.Advance(std::chrono::hours(6) - std::chrono::milliseconds(1));
  base::Result<packageRecommendations> remembered = failing->Get(base::Context::Background());
  ASSERT_FALSE(remembered.ok());
  // Six hours are 21,600,000 ms, so one millisecond less gives the age here. The stored error
  // keeps its reason and status, while the cache state and age are set anew for this caller.
  EXPECT_EQ(classifyGuideProxyError(remembered.error()).ToJson(),
            R"({"outcome":"error","reason":"http-error","upstreamStatus":404,"cache":"hit",)"
            R"("cacheAgeMs":21599999})");
  EXPECT_EQ(IndexGets(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  base::Result<packageRecommendations> recovered = failing->Get(base::Context::Background());
  ASSERT_TRUE(recovered.ok()) << recovered.error().Message();
  EXPECT_EQ(recovered->diagnostics->cache, "refresh");
  EXPECT_EQ(IndexGets(), 2u);
}

// A refresh that throws still ends: its waiters get an answer, nothing is cached, and the
// next call refreshes again.
TEST(PackageCacheTest, ARefreshThatThrowsStillEnds) {
  std::atomic<int> refreshes{0};
  std::atomic<bool> release{false};
  packageCache cache([&](const base::Context&) -> base::Result<packageRepositoryFetch> {
    // The first call alone blocks and throws. Later ones return an empty fetch, which counts as a
    // success.
    if (++refreshes == 1) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("boom");
    }
    return packageRepositoryFetch{};
  });
  std::thread leader([&] {
    EXPECT_THROW(static_cast<void>(cache.Get(base::Context::Background())), std::runtime_error);
  });
  while (!cache.Refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<base::Result<packageRecommendations>> got;
  std::thread waiter([&] { got.emplace(cache.Get(base::Context::Background())); });
  while (cache.Waiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  // Both threads must be joined before `got` is read, since the waiter fills it without a lock.
  leader.join();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // The waiter gets the internal error left by the flight's destructor, decorated as "shared". The
  // exception itself reaches the leader alone.
  EXPECT_EQ(classifyGuideProxyError(got->error()).ToJson(),
            R"({"outcome":"error","reason":"unexpected-error","cache":"shared","cacheAgeMs":0})");
  EXPECT_FALSE(cache.Refreshing());
  base::Result<packageRecommendations> next = cache.Get(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->diagnostics->cache, "refresh");
  // The second refresh proves that the failure was not cached. A stored entry would have answered
  // this call and left the count at one.
  EXPECT_EQ(refreshes.load(), 2);
}

}  // namespace
}  // namespace plugin
