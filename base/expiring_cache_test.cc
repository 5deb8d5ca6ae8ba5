// Runs under ThreadSanitizer.
#include "base/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Cache = ExpiringCache<std::string, int>;

class EvictionLog {
 public:
  Cache::EvictFn Fn() {
    return [this](const std::string& k, const int& v) {
      std::lock_guard<std::mutex> g(mu_);
      entries_.push_back(k + "=" + std::to_string(v));
    };
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(ExpiringCacheTest, LifetimesOnAMovedClock) {
  FakeClock clock(SystemTime{} + 1000h);
  EvictionLog evicted;
  Cache cache({.default_ttl = 1h, .clock = &clock, .on_evict = evicted.Fn()});

  cache.Set("default", 1);
  cache.Set("short", 2, 10s);
  cache.Set("forever", 3, Cache::kNever);
  cache.Set("replaced", 4);
  cache.Set("replaced", 5);  // replacing is not an eviction

  clock.Advance(10s);
  EXPECT_EQ(cache.Get("short"), 2);  // still live at exactly its expiry
  clock.Advance(1ms);
  EXPECT_EQ(cache.Get("short"), std::nullopt);
  EXPECT_FALSE(cache.Touch("short"));  // an expired entry cannot be revived

  clock.Advance(59min);
  EXPECT_TRUE(cache.Touch("default"));  // one more hour from now
  clock.Advance(50min);
  EXPECT_EQ(cache.Get("default"), 1);
  EXPECT_EQ(cache.Get("replaced"), std::nullopt);
  EXPECT_EQ(cache.Get("forever"), 3);
  clock.Advance(100000h);
  EXPECT_EQ(cache.Get("forever"), 3);
  EXPECT_EQ(cache.Get("default"), std::nullopt);

  // Nothing was swept (no sweep interval): expired entries are still held, none evicted.
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_TRUE(evicted.entries().empty());
  EXPECT_EQ(cache.DeleteExpired(), 3u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(evicted.entries().size(), 3u);
}

TEST(ExpiringCacheTest, EvictionOnDeleteAndOnSweeps) {
  FakeClock clock(SystemTime{} + 1000h);
  BackgroundTasks bg(BackgroundTasks::Options{.manual_time = true});
  EvictionLog evicted;
  Cache cache({.default_ttl = 1h,
               .sweep_interval = 2h,
               .clock = &clock,
               .on_evict = evicted.Fn(),
               .background = &bg});

  cache.Set("a", 1);
  cache.Set("b", 2, 10min);
  cache.Delete("a");
  cache.Delete("missing");
  EXPECT_EQ(evicted.entries(), std::vector<std::string>{"a=1"});

  // An expired entry that was not swept yet is still evicted by Delete.
  clock.Advance(11min);
  cache.Delete("b");
  EXPECT_EQ(evicted.entries(), (std::vector<std::string>{"a=1", "b=2"}));

  // Sweep on access once the interval has passed on the clock.
  cache.Set("c", 3);
  cache.Set("d", 4, Cache::kNever);
  clock.Advance(2h);
  EXPECT_EQ(cache.Get("d"), 4);  // this access sweeps
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(evicted.entries().back(), "c=3");

  // Sweep by the background timer, with no access at all.
  cache.Set("e", 5, 1min);
  clock.Advance(1h);
  bg.AdvanceTime(2h);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(evicted.entries().back(), "e=5");
}

TEST(ExpiringCacheTest, EvictionCallbackRunsOutsideTheLock) {
  FakeClock clock;
  std::unique_ptr<Cache> cache;
  // The callback uses the cache itself; it would deadlock if it ran under the cache's lock.
  cache = std::make_unique<Cache>(Cache::Options{
      .default_ttl = 1min, .clock = &clock, .on_evict = [&](const std::string& k, const int& v) {
        if (k != "moved") cache->Set("moved", v + 100);
      }});
  cache->Set("x", 1);
  cache->Delete("x");
  clock.Advance(30s);
  cache->Set("y", 2, 1s);
  clock.Advance(2s);
  EXPECT_EQ(cache->DeleteExpired(), 1u);
  EXPECT_EQ(cache->Get("moved"), 102);
}

TEST(ExpiringCacheTest, ConcurrentUseEvictsEachEntryOnce) {
  FakeClock clock;
  std::atomic<int> evictions{0};
  Cache cache({.default_ttl = 1s,
               .sweep_interval = 1s,
               .clock = &clock,
               .on_evict = [&](const std::string&, const int&) { evictions.fetch_add(1); }});
  constexpr int kThreads = 8, kKeys = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + "/" + std::to_string(i);
        cache.Set(key, i);
        (void)cache.Get(key);
        cache.Touch(key);
        if (i % 2 == 0) cache.Delete(key);
        if (i % 50 == 0) clock.Advance(600ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  clock.Advance(10s);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Size(), 0u);
  // Every stored key left exactly once, by Delete or by a sweep.
  EXPECT_EQ(evictions.load(), kThreads * kKeys);
}

}  // namespace
}  // namespace base
