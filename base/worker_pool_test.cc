// Runs under ThreadSanitizer.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Lets tasks block until the test releases them, and counts how many have started.
class EntryGate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
  }
  // Waits (bounded, so that a broken pool fails instead of hanging) until `n` tasks entered.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> g(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// Polls `pred` until it holds or a generous bound passes.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, GrowsSoThatNoTaskWaitsBehindBlockedOnes) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 16, .idle_timeout = 30s});
  EntryGate gate;
  constexpr int kTasks = 16;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.Post([&] { gate.Enter(); }));
  // Every task runs at once although each one blocks: the pool started a thread per task.
  EXPECT_TRUE(gate.WaitEntered(kTasks));
  EXPECT_EQ(pool.GetStats().threads, static_cast<size_t>(kTasks));
  gate.Open();
  pool.Stop();
}

TEST(WorkerPoolTest, QueuesBeyondTheMaximum) {
  WorkerPool pool({.warm_threads = 0, .max_threads = 2, .idle_timeout = 30s});
  EntryGate gate;
  ASSERT_TRUE(pool.Post([&] { gate.Enter(); }));
  ASSERT_TRUE(pool.Post([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(2));

  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post([&] { ran.fetch_add(1); }));
  // The two threads are blocked and the maximum is reached: the rest waits, nothing is lost.
  WorkerPool::Stats stats = pool.GetStats();
  EXPECT_EQ(stats.threads, 2u);
  EXPECT_EQ(stats.queued, 5u);
  EXPECT_EQ(ran.load(), 0);

  gate.Open();
  pool.Stop();  // runs what is queued before joining
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPoolTest, SingleThreadRunsTasksInSubmissionOrder) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 1, .idle_timeout = 30s});
  std::vector<int> order;  // touched only by the pool's one thread until Stop returns
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Post([&order, i] { order.push_back(i); }));
  pool.Stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, SurplusIdleThreadsRetireDownToTheWarmOnes) {
  WorkerPool pool({.warm_threads = 2, .max_threads = 8, .idle_timeout = 5ms});
  EntryGate gate;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Post([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(8));
  EXPECT_EQ(pool.GetStats().threads, 8u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().threads == 2; }));

  // The pool grows again after retiring.
  EntryGate again;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Post([&] { again.Enter(); }));
  EXPECT_TRUE(again.WaitEntered(4));
  again.Open();
  pool.Stop();
  EXPECT_EQ(pool.GetStats().threads, 0u);
}

TEST(WorkerPoolTest, ShrinksToTheWarmThreadsWhileATrickleOfWorkGoesOn) {
  // After a burst, light work keeps arriving (as health checks do): it goes to the most recently
  // idled threads, so the others stay idle long enough to retire.
  WorkerPool pool({.warm_threads = 2, .max_threads = 32, .idle_timeout = 20ms});
  EntryGate gate;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(pool.Post([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(32));
  EXPECT_EQ(pool.GetStats().threads, 32u);
  gate.Open();
  std::atomic<int> ran{0};
  int posted = 0;
  EXPECT_TRUE(Eventually([&] {
    ++posted;
    EXPECT_TRUE(pool.Post([&] { ran.fetch_add(1); }));
    return pool.GetStats().threads == 2;
  }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == posted; }));
  pool.Stop();
}

TEST(WorkerPoolTest, StopRefusesNewWorkAndLeavesTheTaskToTheCaller) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 4, .idle_timeout = 30s});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Post([&] { ran.fetch_add(1); }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);

  struct Probe final : WorkerPool::Task {
    void Run() override { ran = true; }
    bool ran = false;
  } probe;
  EXPECT_FALSE(pool.Submit(&probe));
  EXPECT_FALSE(pool.Post([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(probe.ran);
  EXPECT_EQ(ran.load(), 1);
  pool.Stop();  // a second stop is harmless
}

TEST(WorkerPoolTest, ConcurrentSubmittersLoseNoTask) {
  WorkerPool pool({.warm_threads = 2, .max_threads = 8, .idle_timeout = 1ms});
  std::atomic<int> ran{0};
  constexpr int kSubmitters = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> submitters;
  submitters.reserve(kSubmitters);
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Short tasks, with the odd yield, so that threads go idle, retire and are re-created
        // while submissions keep coming.
        ASSERT_TRUE(pool.Post([&ran, i] {
          if (i % 64 == 0) std::this_thread::yield();
          ran.fetch_add(1, std::memory_order_relaxed);
        }));
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), kSubmitters * kEach);
}

TEST(WorkerPoolTest, IntrusiveTaskMayDeleteItselfAndSubmitMore) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 2, .idle_timeout = 30s});
  std::atomic<int> ran{0};
  struct Chain final : WorkerPool::Task {
    Chain(WorkerPool& p, std::atomic<int>& r, int left) : pool(p), ran(r), left(left) {}
    void Run() override {
      ran.fetch_add(1);
      if (left > 0) {
        EXPECT_TRUE(pool.Submit(new Chain(pool, ran, left - 1)));
      }
      delete this;
    }
    WorkerPool& pool;
    std::atomic<int>& ran;
    int left;
  };
  ASSERT_TRUE(pool.Submit(new Chain(pool, ran, 9)));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 10; }));
  pool.Stop();
}

// The idle modes: parking at once, and polling for a hand-off for a short or a long while.
struct IdleCase {
  const char* name;
  std::chrono::microseconds spin;
};
const IdleCase kIdleCases[] = {
    {"park at once", 0us},
    {"poll briefly", 50us},
    {"poll long", 20ms},
};

TEST(WorkerPoolTest, HandsEachTaskToTheMostRecentlyIdledThread) {
  for (const IdleCase& c : kIdleCases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kThreads = 4;
    WorkerPool pool({.warm_threads = kThreads,
                     .max_threads = kThreads,
                     .idle_timeout = 30s,
                     .idle_spin = c.spin});
    std::mutex mu;
    std::vector<std::thread::id> ran_on;  // guarded by mu
    for (int i = 0; i < 20; ++i) {
      // Every thread is idle before each task, so the one that ran the last task is on top.
      ASSERT_TRUE(Eventually([&] { return pool.GetStats().idle == kThreads; }));
      ASSERT_TRUE(pool.Post([&] {
        std::lock_guard<std::mutex> g(mu);
        ran_on.push_back(std::this_thread::get_id());
      }));
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return ran_on.size() == static_cast<size_t>(i + 1);
      }));
    }
    pool.Stop();
    // The same warm thread took every task; the others were never woken.
    for (size_t i = 1; i < ran_on.size(); ++i) EXPECT_EQ(ran_on[i], ran_on[0]) << "task " << i;
  }
}

TEST(WorkerPoolTest, EveryIdleModeLosesNoTaskAndStopsPromptly) {
  for (const IdleCase& c : kIdleCases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(
        {.warm_threads = 2, .max_threads = 6, .idle_timeout = 1ms, .idle_spin = c.spin});
    std::atomic<int> ran{0};
    constexpr int kSubmitters = 3;
    constexpr int kEach = 1000;
    std::vector<std::thread> submitters;
    submitters.reserve(kSubmitters);
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // Bursts with pauses, so that threads poll, park, retire and are re-created.
          if (i % 100 == 0) std::this_thread::sleep_for(2ms);
          ASSERT_TRUE(pool.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        }
      });
    }
    for (std::thread& t : submitters) t.join();
    EXPECT_TRUE(Eventually([&] { return ran.load() == kSubmitters * kEach; }));
    // Threads that are polling or parked leave on Stop without waiting out their poll.
    ASSERT_TRUE(Eventually([&] { return pool.GetStats().idle > 0; }));
    pool.Stop();
    EXPECT_EQ(ran.load(), kSubmitters * kEach);
    EXPECT_EQ(pool.GetStats().threads, 0u);
  }
}

TEST(WorkerPoolTest, ATaskArrivingAsItsThreadRetiresIsNeverStranded) {
  // One thread at a time, no warm one: each task arrives about when the thread that ran the
  // previous one gives up waiting, swept across that moment from round to round. Whether the
  // task reaches the retiring thread or a new one, it runs.
  for (const IdleCase& c : {IdleCase{"park at once", 0us}, IdleCase{"poll briefly", 200us}}) {
    SCOPED_TRACE(c.name);
    constexpr auto kIdle = 2ms;
    WorkerPool pool(
        {.warm_threads = 0, .max_threads = 2, .idle_timeout = kIdle, .idle_spin = c.spin});
    std::atomic<int> ran{0};
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(pool.Post([&] { ran.fetch_add(1); }));
      ASSERT_TRUE(Eventually([&] { return ran.load() == round + 1; })) << "round " << round;
      // From 3/4 to 7/4 of the idle period after the thread went idle (and its poll ended).
      const auto pause = c.spin + kIdle * 3 / 4 + kIdle * (round % 50) / 50;
      const auto until = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    pool.Stop();
    EXPECT_EQ(ran.load(), kRounds);
    EXPECT_EQ(pool.GetStats().threads, 0u);
  }
}

TEST(WorkerPoolTest, PollingThreadNeverHoldsUpAStoppingPool) {
  // A poll far longer than any test: Stop must cut it short.
  WorkerPool pool({.warm_threads = 1, .max_threads = 1, .idle_timeout = 30s, .idle_spin = 60s});
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().idle == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.Stop();
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
  stopper.join();
}

}  // namespace
}  // namespace base
