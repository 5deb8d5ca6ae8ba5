// Runs under ThreadSanitizer.
#include "pkg/plugin/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/backend/resource/httpadapter/httpadapter.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;

// Takes `n` tokens; returns how many were allowed and the last decision.
std::pair<int, userRateLimiter::Decision> Take(userRateLimiter& l, std::string_view key, int n) {
  int allowed = 0;
  // With `n` of 0 this start value is returned as it is, an allowed decision without a wait.
  userRateLimiter::Decision last{true, 0ms};
  for (int i = 0; i < n; ++i) {
    last = l.allow(key);
    allowed += last.allowed ? 1 : 0;
  }
  return {allowed, last};
}

TEST(UserRateLimiterTest, BurstThenRefillOnAMovedClock) {
  base::FakeClock clock(base::SystemTime{} + 1000h);
  userRateLimiter limiter(20, 1, clock);

  // The 21st call finds an empty bucket, so a whole token is missing, which takes 1000 ms at one
  // per second.
  auto [burst, refused] = Take(limiter, "u1", 21);
  EXPECT_EQ(burst, 20);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait, 1000ms);

  // 2.5 s bring 2.5 tokens. Two calls use up two of them, and the third lacks half a token, hence
  // the 500 ms.
  clock.Advance(2500ms);
  auto [after_idle, third] = Take(limiter, "u1", 3);
  EXPECT_EQ(after_idle, 2);
  EXPECT_FALSE(third.allowed);
  EXPECT_EQ(third.wait, 500ms);

  // However long the bucket idles, it holds at most the burst.
  clock.Advance(24h);
  // A day at one token per second would add 86,400, but the bucket is capped at 20, so 5 of the 25
  // calls are refused.
  EXPECT_EQ(Take(limiter, "u1", 25).first, 20);

  // A user of their own: untouched by u1's empty bucket.
  EXPECT_EQ(Take(limiter, "u2", 20).first, 20);
  EXPECT_TRUE(userRateLimiter(20, 1, clock).allow("u1").allowed);  // another limiter
}

// Buckets refill on the monotonic clock: a step of the wall clock, back or forward, neither
// keeps a bucket empty nor fills it.
TEST(UserRateLimiterTest, AWallClockStepChangesNothing) {
  base::FakeClock clock(base::SystemTime{} + 1000h);
  userRateLimiter limiter(20, 1, clock);
  ASSERT_EQ(Take(limiter, "u", 20).first, 20);

  clock.Advance(-1h);  // the wall clock alone goes back an hour
  EXPECT_FALSE(limiter.allow("u").allowed);
  clock.Advance(999ms);
  EXPECT_FALSE(limiter.allow("u").allowed);
  clock.Advance(1ms);  // one second since the bucket emptied
  EXPECT_TRUE(limiter.allow("u").allowed);
  EXPECT_FALSE(limiter.allow("u").allowed);

  clock.Set(clock.Now() + 24h);  // the wall clock alone jumps a day ahead
  EXPECT_FALSE(limiter.allow("u").allowed);
}

TEST(UserRateLimiterTest, ConcurrentCallersNeverGetMoreThanTheBurst) {
  base::FakeClock clock(base::SystemTime{} + 1000h);
  userRateLimiter limiter(20, 1, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  // 80 calls compete for "shared" on a clock that stands still, so no refill can blur the expected
  // count of exactly 20.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (limiter.allow("shared").allowed) allowed.fetch_add(1);
        // Adds new keys to the map while other threads look up theirs and use buckets already
        // found, which lets the sanitizer check the map's lock as well.
        limiter.allow("own-" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 20);
}

TEST(WriteRateLimitedTest, RetryAfterInWholeSeconds) {
  struct Case {
    std::chrono::milliseconds wait;
    const char* header;
  };
  // The fractions round up, so 1 ms already gives "1" and 1001 ms gives "2", while a wait of zero
  // stays "0".
  const Case cases[] = {{1000ms, "1"}, {500ms, "1"}, {1ms, "1"}, {1001ms, "2"}, {0ms, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    std::vector<sdk::backend::CallResourceResponse> sent;
    auto sender = sdk::backend::CallResourceResponseSenderFunc(
        [&](const sdk::backend::CallResourceResponse& r) {
          sent.push_back(r);
          return base::Error();
        });
    sdk::httpadapter::callResourceResponseWriter w(base::Context::Background(), sender);
    writeRateLimited(w, c.wait);
    w.Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 429);
    EXPECT_EQ(sent[0].headers, (sdk::backend::Headers{{"Content-Type", {"application/json"}},
                                                      {"Retry-After", {c.header}}}));
    EXPECT_EQ(sent[0].body, "{\"error\":\"rate-limited\"}\n");
  }
}

}  // namespace
}  // namespace plugin
