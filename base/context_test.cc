// Runs under ThreadSanitizer.
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/time_limit_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::RunWithinTimeLimit;

// Where the cancellation hook signals that a callback is about to run; set by one test at a
// time.
std::atomic<Notification*> callback_starting{nullptr};
void SignalCallbackStarting() {
  if (Notification* n = callback_starting.load()) n->Notify();
}

// Installs the hook for one scope.
class CallbackHookScope {
 public:
  explicit CallbackHookScope(Notification* n) {
    callback_starting = n;
    internal::SetCancelCallbackHookForTesting(&SignalCallbackStarting);
  }
  ~CallbackHookScope() {
    internal::SetCancelCallbackHookForTesting(nullptr);
    callback_starting = nullptr;
  }
  CallbackHookScope(const CallbackHookScope&) = delete;
  CallbackHookScope& operator=(const CallbackHookScope&) = delete;
};

// Makes two threads leave it together, so that what follows races as closely as it can.
class StartLine {
 public:
  void Arrive() {
    arrived_.fetch_add(1);
    while (arrived_.load() < 2) std::this_thread::yield();
  }

 private:
  std::atomic<int> arrived_{0};
};

struct Tenant {
  std::string id;
};

TEST(ContextTest, ValuesDeadlinesAndDetaching) {
  CancelFunc cancel;
  Context root = Context::Background().WithValue(Tenant{"t1"});
  Context call = root.WithCancel(&cancel).WithTimeout(1h);
  Context shorter = call.WithTimeout(1ms);
  Context longer = shorter.WithTimeout(1h);  // the earlier deadline wins
  Context detached = call.WithoutCancel();

  ASSERT_NE(call.Value<Tenant>(), nullptr);
  EXPECT_EQ(detached.Value<Tenant>()->id, "t1");
  EXPECT_EQ(Context::Background().Value<Tenant>(), nullptr);

  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Is(shorter.Err(), ContextDeadlineExceeded()));
  EXPECT_TRUE(Is(longer.Err(), Code::kDeadlineExceeded));
  EXPECT_TRUE(call.Err().ok());

  cancel();
  EXPECT_TRUE(Is(call.Err(), ContextCanceled()));
  EXPECT_TRUE(Is(root.WithCancel(nullptr).Err(), Code::kCanceled) == false);
  EXPECT_TRUE(Is(call.WithCancel(nullptr).Err(), Code::kCanceled));  // derived after cancel
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, CancellationWakesWaitersOnOtherThreads) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  Context child = ctx.WithTimeout(1h).WithCancel(nullptr);
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  waiters.reserve(8);
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (!child.SleepFor(1h)) woke.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(Is(child.Err(), Code::kCanceled));
}

TEST(ContextTest, SubscriptionsRunOnceAndUnregister) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  int runs = 0;
  int dropped_runs = 0;
  Subscription kept = ctx.OnCancel([&] { ++runs; });
  {
    Subscription dropped = ctx.OnCancel([&] { ++dropped_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  // Registering on an ended context never runs the callback.
  Subscription late = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(Context::Background().SleepFor(0ms) == false);
}

TEST(ContextTest, ConcurrentCancelAndUnsubscribe) {
  for (int round = 0; round < 200; ++round) {
    CancelFunc cancel;
    Context ctx = Context::Background().WithCancel(&cancel);
    std::atomic<int> hits{0};
    std::thread t([&] { Subscription s = ctx.OnCancel([&] { hits.fetch_add(1); }); });
    cancel();
    t.join();
    EXPECT_LE(hits.load(), 1);
  }
}

TEST(ContextTest, AWaiterLeavesWhileACancellationRunsCallbacks) {
  // The waiter, holding its mutex, finds its condition met and leaves Wait just as another
  // thread cancels the context and is running either an earlier callback (the waiter's own
  // comes next) or already the waiter's own callback, which needs that mutex.
  struct Case {
    const char* name;
    bool inside_own_callback;
  };
  const Case cases[] = {
      {"canceller in an earlier callback", false},
      {"canceller in the waiter's own callback", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWithinTimeLimit(c.name, 20s, [&] {
      CancelFunc cancel;
      Context ctx = Context::Background().WithCancel(&cancel);
      Notification started;
      std::optional<CallbackHookScope> hook;
      Subscription earlier;
      if (c.inside_own_callback) {
        hook.emplace(&started);  // the waiter's callback is the only one
      } else {
        earlier = ctx.OnCancel([&] { started.Notify(); });
      }
      std::mutex mu;
      std::condition_variable cv;
      std::thread canceller;
      std::unique_lock<std::mutex> lk(mu);
      const bool met = ctx.Wait(lk, cv, [&] {
        if (!canceller.joinable()) {
          // First asked with the mutex held and the callback registered: the cancellation
          // starts now, and the waiter leaves once it is running.
          canceller = std::thread([&] { cancel(); });
          started.Wait();
        }
        return true;
      });
      EXPECT_TRUE(lk.owns_lock());
      lk.unlock();
      canceller.join();
      EXPECT_TRUE(met);
      EXPECT_TRUE(Is(ctx.Err(), ContextCanceled()));
    });
  }
}

TEST(ContextTest, WaitsRacingCancellationsNeverDeadlock) {
  // Two threads, many times over: a waiter whose condition comes true (as a shared result
  // arrives) just before the other thread cancels its context, or a sleeper being cancelled.
  RunWithinTimeLimit("waits racing cancellations", 60s, [] {
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
      const bool sleeper = round % 2 == 1;
      CancelFunc cancel;
      Context ctx = Context::Background().WithCancel(&cancel);
      std::mutex mu;
      std::condition_variable cv;
      bool ready = false;  // guarded by mu
      StartLine start;
      std::thread other([&] {
        start.Arrive();
        if (!sleeper) {
          {
            std::lock_guard<std::mutex> g(mu);
            ready = true;
          }
          cv.notify_all();
        }
        cancel();
      });
      start.Arrive();
      if (sleeper) {
        EXPECT_FALSE(ctx.SleepFor(1h));
      } else {
        std::unique_lock<std::mutex> lk(mu);
        // `ready` is set before the cancellation, so the wait always ends with it met.
        EXPECT_TRUE(ctx.Wait(lk, cv, [&] { return ready; }));
      }
      other.join();
    }
  });
}

TEST(ContextTest, DroppingDuringACancellationNeverWaitsForOtherCallbacks) {
  // A cancellation is blocked in a callback that needs a lock this thread holds while it drops
  // a subscription, or a context derived from the cancelled one, whose callback comes later in
  // the run: the drop returns at once and that later callback never runs.
  struct Case {
    const char* name;
    bool derived_context;
  };
  const Case cases[] = {{"subscription", false}, {"derived context", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWithinTimeLimit(c.name, 20s, [&] {
      CancelFunc cancel;
      Context ctx = Context::Background().WithCancel(&cancel);
      std::mutex held;
      Notification started;
      Subscription blocker = ctx.OnCancel([&] {
        started.Notify();
        std::lock_guard<std::mutex> g(held);
      });
      std::atomic<int> later_runs{0};
      Subscription later;
      std::optional<Context> derived;
      if (c.derived_context) {
        derived = ctx.WithCancel(nullptr);
      } else {
        later = ctx.OnCancel([&] { later_runs.fetch_add(1); });
      }
      std::thread canceller;
      {
        std::lock_guard<std::mutex> g(held);
        canceller = std::thread([&] { cancel(); });
        started.Wait();
        later.Reset();
        derived.reset();
      }
      canceller.join();
      EXPECT_EQ(later_runs.load(), 0);
    });
  }
}

TEST(ContextTest, DroppingASubscriptionWaitsForARunOfItsCallbackToEnd) {
  RunWithinTimeLimit("drop during own run", 20s, [] {
    CancelFunc cancel;
    Context ctx = Context::Background().WithCancel(&cancel);
    Notification running, release;
    std::atomic<bool> run_ended{false};
    Subscription sub = ctx.OnCancel([&] {
      running.Notify();
      release.Wait();
      run_ended = true;
    });
    std::thread canceller([&] { cancel(); });
    running.Wait();
    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
      sub.Reset();
      // The callback's captures may die from here on.
      EXPECT_TRUE(run_ended.load());
      dropped = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(dropped.load());
    release.Notify();
    dropper.join();
    canceller.join();
    EXPECT_TRUE(dropped.load());
  });
}

}  // namespace
}  // namespace base
