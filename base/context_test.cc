// Runs under ThreadSanitizer.
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace base
