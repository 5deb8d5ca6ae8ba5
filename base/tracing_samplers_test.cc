// Runs under ThreadSanitizer.
#include "base/tracing_samplers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/http_client_testing.h"

namespace base::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Trace IDs whose ratio decision is known: the low half all zeros (sampled at any ratio above
// 0) or all ones (sampled only at ratio 1).
TraceID LowID() {
  TraceID id;
  // A nonzero byte in the high half keeps the whole ID from being zero without touching the half
  // that the ratio reads.
  id.bytes[0] = 1;
  return id;
}
TraceID HighID() {
  TraceID id;
  id.bytes.fill(0xff);
  return id;
}

// Passes an empty parent, so the outcome depends only on the sampler and the ID.
bool Sample(const Sampler& s, const TraceID& id = LowID()) {
  return s.ShouldSample(SpanContext{}, id, "op");
}

// The fake clock moves only through Advance, so every refill is an exact number of tokens.
TEST(RateLimitingSamplerTest, AllowsTheRateAndRefillsWithTime) {
  FakeClock clock;
  auto two = RateLimitingSampler(2, &clock);
  EXPECT_TRUE(Sample(*two));
  EXPECT_TRUE(Sample(*two));
  EXPECT_FALSE(Sample(*two));  // the bucket holds two
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(Sample(*two));  // one token back
  EXPECT_FALSE(Sample(*two));
  // 100 s at 2 a second would add 200 tokens, but the cap leaves two.
  clock.Advance(seconds(100));
  int n = 0;
  for (int i = 0; i < 10; ++i) n += Sample(*two) ? 1 : 0;
  EXPECT_EQ(n, 2);  // a long pause never saves up more than the bucket holds

  // The bucket holds max(1, 0.5) = 1 token, and the first call takes it.
  auto half = RateLimitingSampler(0.5, &clock);  // one span every two seconds
  EXPECT_TRUE(Sample(*half));
  clock.Advance(seconds(1));
  EXPECT_FALSE(Sample(*half));
  // The refused call one second in left its half token in the bucket; this second adds the other
  // half and makes a whole one.
  clock.Advance(seconds(1));
  EXPECT_TRUE(Sample(*half));

  // A bucket for rate 0 still starts with one token, so this shows that the rate is checked before
  // the tokens.
  EXPECT_FALSE(Sample(*RateLimitingSampler(0, &clock)));
}

// Eight threads make 800 calls on a bucket of 100 while the clock stands still, so nothing is
// refilled. Exactly 100 must pass: more would mean a token was spent twice, fewer that one was
// lost.
TEST(RateLimitingSamplerTest, ConcurrentCallersNeverExceedTheBucket) {
  FakeClock clock;
  auto s = RateLimitingSampler(100, &clock);
  std::atomic<int> sampled{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) sampled += Sample(*s) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sampled.load(), 100);
}

TEST(SamplerFromStrategyTest, ReadsTheStrategyKinds) {
  struct Case {
    const char* json;
    const char* error;  // substring of the error, or null
    bool low = false;   // decisions for LowID and HighID when it parses
    bool high = false;
  };
  // The two IDs tell the ratios apart: 1 samples both, 0.5 only the low one, 0 neither. The
  // rate-limited row ignores the ID and spends two of its five tokens. The row with both sections
  // has a samplingRate of 0 and a default probability of 1, so it passes only if operationSampling
  // wins.
  const Case cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})", nullptr,
       true, true},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}})", nullptr,
       true, false},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})", nullptr,
       false, false},
      {R"({"probabilisticSampling":{"samplingRate":1}})", nullptr, true, true},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})",
       nullptr, true, true},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0},
           "operationSampling":{"defaultSamplingProbability":1,"perOperationStrategies":[]}})",
       nullptr, true, true},
      {R"({"strategyType":"PROBABILISTIC"})", "needs \"probabilisticSampling\""},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":"1"}})",
       "needs the number \"samplingRate\""},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":-1}})",
       "must be a number of 0 or more"},
      {R"({"strategyType":"LOTTERY"})", "unknown strategyType \"LOTTERY\""},
      {R"([1,2])", "not a JSON object"},
      {R"({"strategyType":)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = SamplerFromStrategy(c.json);
    // Must be an ASSERT: the lines below read either the error or the sampler, depending on this
    // result.
    ASSERT_EQ(s.ok(), c.error == nullptr) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) {
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
      continue;
    }
    EXPECT_EQ(Sample(**s, LowID()), c.low);
    EXPECT_EQ(Sample(**s, HighID()), c.high);
  }
}

// Calls Refresh directly and never Start, so each fetch has finished, and its sampler is in force,
// when the call returns.
TEST(RemoteSamplerTest, FollowsTheServedStrategyAndFallsBackWhileUnusable) {
  // Guards what the test and the server's handler share, since the handler runs on a server
  // thread.
  std::mutex mu;
  int status = 200;  // guarded by mu
  std::string body =
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})";  // guarded
                                                                                         // by mu
  std::string last_query;  // guarded by mu
  http::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/sampling", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      last_query = req.get_param_value("service");
      res.status = status;
      res.set_content(body, "application/json");
    });
  });
  // A fallback of 0 samples nothing while the served ratio of 1 samples everything, so a single
  // decision shows which of the two is in force.
  RemoteSampler remote({.url = server.Url("/sampling"),
                        .service = "my app",
                        .fallback_ratio = 0,
                        .fetch_timeout = seconds(5),
                        .max_body_bytes = 256});
  EXPECT_FALSE(Sample(remote));  // the fallback ratio until a strategy arrives
  ASSERT_TRUE(remote.Refresh(Context::Background()).ok());
  EXPECT_TRUE(Sample(remote, HighID()));
  {
    std::lock_guard<std::mutex> g(mu);
    // The blank was percent-encoded in the URL and decoded again by the server.
    EXPECT_EQ(last_query, "my app");
  }

  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;
  };
  // The oversized body is 1002 bytes of valid JSON padding and object, so the 256-byte limit is
  // reported before its content is looked at.
  const Case failures[] = {
      {"server error", 503, "{}", "status 503"},
      {"unusable strategy", 200, R"({"strategyType":"LOTTERY"})", "unknown strategyType"},
      {"oversized body", 200, std::string(1000, ' ') + "{}", "larger than 256 bytes"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    {
      // Each case first restores a working strategy; otherwise the fallback left by the previous
      // case would make the final check pass by itself.
      std::lock_guard<std::mutex> g(mu);
      status = 200;
      body = R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})";
    }
    ASSERT_TRUE(remote.Refresh(Context::Background()).ok());
    ASSERT_TRUE(Sample(remote));
    {
      std::lock_guard<std::mutex> g(mu);
      status = c.status;
      body = c.body;
    }
    Error err = remote.Refresh(Context::Background());
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // The good strategy fetched a moment ago must be gone, not kept until the next success.
    EXPECT_FALSE(Sample(remote));
  }
}

// Readers sample without pause while the refresh thread swaps samplers every few milliseconds,
// which gives ThreadSanitizer the chance to see a race on the current sampler.
TEST(RemoteSamplerTest, RefreshThreadServesSpansWhileItFetchesAndStopsPromptly) {
  std::atomic<int> fetches{0};
  http::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/sampling", [&](const httplib::Request&, httplib::Response& res) {
      ++fetches;
      res.set_content(
          R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":1000}})",
          "application/json");
    });
  });
  // Declared after the server and so destroyed before it, which ends the refresh thread while the
  // server still exists.
  RemoteSampler remote(
      {.url = server.Url("/sampling"), .service = "svc", .refresh = milliseconds(5)});
  remote.Start();
  std::vector<std::thread> readers;
  readers.reserve(4);
  std::atomic<bool> done{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) (void)Sample(remote);
    });
  }
  // The deadline keeps a server that is never reached from hanging the test; the check on the
  // count then fails instead.
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (fetches < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The readers loop until this is set, so it must come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  remote.Stop();
  // At least three, since the thread may fetch again between the loop above and Stop.
  EXPECT_GE(fetches.load(), 3);
}

}  // namespace
}  // namespace base::tracing
