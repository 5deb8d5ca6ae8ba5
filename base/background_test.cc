// Runs under ThreadSanitizer.
#include "base/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Crash {
  std::string task;
  std::string what;
};

// Collects reports that arrive on several task threads at once. The reporter holds a pointer to
// this object, so declare the log before the facility that uses it; the facility's destructor then
// waits for its tasks while the log still exists.
class CrashLog {
 public:
  BackgroundTasks::CrashReporter Reporter() {
    return [this](std::string_view task, std::string_view what) {
      std::lock_guard<std::mutex> g(mu_);
      crashes_.push_back({std::string(task), std::string(what)});
    };
  }
  std::vector<Crash> crashes() {
    std::lock_guard<std::mutex> g(mu_);
    return crashes_;
  }

 private:
  std::mutex mu_;
  std::vector<Crash> crashes_;
};

TEST(BackgroundTasksTest, CrashesAreReportedAndLaterTasksStillRun) {
  CrashLog log;
  BackgroundTasks bg(BackgroundTasks::Options{.on_crash = log.Reporter()});
  std::atomic<int> ran{0};
  bg.Go("throws", [] { throw std::runtime_error("boom"); });
  bg.Go("throws anything", [] { throw 42; });
  // A crash is reported before its task leaves the running count, so both reports are in the log
  // once the facility is idle.
  ASSERT_TRUE(bg.WaitIdle(10s));
  bg.Go("fine", [&] { ran.fetch_add(1); });
  ASSERT_TRUE(bg.WaitIdle(10s));

  EXPECT_EQ(ran.load(), 1);
  std::vector<Crash> crashes = log.crashes();
  ASSERT_EQ(crashes.size(), 2u);
  bool saw_boom = false, saw_unknown = false;
  // The two throwing tasks run at the same time, so their reports may come in either order.
  for (const Crash& c : crashes) {
    if (c.task == "throws" && c.what == "boom") saw_boom = true;
    if (c.task == "throws anything" && c.what == "unknown exception") saw_unknown = true;
  }
  EXPECT_TRUE(saw_boom);
  EXPECT_TRUE(saw_unknown);
}

TEST(BackgroundTasksTest, ManualTimersFireOnlyWhenDueAndCanBeCancelled) {
  BackgroundTasks bg(BackgroundTasks::Options{.manual_time = true});
  std::atomic<int> once{0}, cancelled{0}, periodic{0};
  bg.After("once", 5s, [&] { once.fetch_add(1); });
  TimerId to_cancel = bg.After("cancelled", 5s, [&] { cancelled.fetch_add(1); });
  TimerId every = bg.Every("periodic", 2s, [&] { periodic.fetch_add(1); });

  // One millisecond short of the one-shot timers. The periodic timer runs and is next due at 4.999
  // s + 2 s = 6.999 s.
  bg.AdvanceTime(4999ms);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(once.load(), 0);
  EXPECT_EQ(periodic.load(), 1);  // at 2 s; 4 s was due as well but fires once per advance

  EXPECT_TRUE(bg.Cancel(to_cancel));
  // Manual time is now exactly 5 s. A timer due at the current time fires, while the periodic one
  // still waits for 6.999 s.
  bg.AdvanceTime(1ms);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);

  bg.AdvanceTime(1h);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(once.load(), 1);  // one-shot timers fire once
  EXPECT_EQ(periodic.load(), 2);
  EXPECT_TRUE(bg.Cancel(every));
  EXPECT_FALSE(bg.Cancel(every));
  bg.AdvanceTime(1h);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(periodic.load(), 2);
}

TEST(BackgroundTasksTest, WaitIdleCoversPendingRealTimeTimers) {
  BackgroundTasks bg;
  std::atomic<bool> fired{false};
  TimerId id = bg.After("soon", 20ms, [&] { fired = true; });
  ASSERT_TRUE(bg.WaitIdle(30s));
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(bg.Cancel(id));  // already fired

  TimerId late = bg.After("late", 1h, [] {});
  // The one-hour timer counts as pending, so the wait times out although nothing runs. Cancelling
  // it makes the facility idle again.
  EXPECT_FALSE(bg.WaitIdle(10ms));
  EXPECT_TRUE(bg.Cancel(late));
  EXPECT_TRUE(bg.WaitIdle(1s));
}

TEST(BackgroundTasksTest, DestructionWaitsForRunningTasks) {
  // Declared outside the block because the task writes to it while the facility is being
  // destroyed.
  std::atomic<bool> finished{false};
  {
    BackgroundTasks bg;
    bg.Go("slow", [&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    // Puts the timer thread to sleep for an hour, so the block ends promptly only if the
    // destructor wakes it.
    bg.After("never", 1h, [] { ADD_FAILURE() << "a cancelled timer ran"; });
  }
  EXPECT_TRUE(finished.load());
}

// Eight threads use Go and After together, so their first After calls also compete to start the
// single timer thread.
TEST(BackgroundTasksTest, ManyStartersAtOnce) {
  BackgroundTasks bg;
  std::atomic<int> ran{0};
  std::vector<std::thread> starters;
  starters.reserve(8);
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        bg.Go("count", [&] { ran.fetch_add(1); });
        bg.After("count later", 1ms, [&] { ran.fetch_add(1); });
      }
    });
  }
  // All starters must be done before the wait, since the facility can be idle for a moment between
  // two submissions.
  for (auto& t : starters) t.join();
  ASSERT_TRUE(bg.WaitIdle(30s));
  // 8 threads with 25 rounds of one immediate and one delayed task make 400 runs.
  EXPECT_EQ(ran.load(), 8 * 25 * 2);
  EXPECT_EQ(bg.Running(), 0);
}

}  // namespace
}  // namespace base
