// Runs under ThreadSanitizer.
#include "base/bounded_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base {
namespace {

using std::chrono::seconds;

// Holds tasks until opened.
class TaskGate {
 public:
  void Wait() { opened_.wait(); }
  void Open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Built from `promise_`, so it must be declared after it: members are initialized in declaration
  // order. A second `Open` would throw, since a promise takes its value only once.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

TEST(BoundedTasksTest, AFullQueueRefusesAndTheRestRunInOrder) {
  BoundedTasks pool({.threads = 1, .queue = 2});
  TaskGate gate;
  std::promise<void> first_started;
  std::mutex mu;
  std::vector<int> ran;
  ASSERT_TRUE(pool.TrySubmit("first", [&] {
    first_started.set_value();
    gate.Wait();
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(1);
  }));
  first_started.get_future().wait();  // the one thread is busy: the next two wait in the queue
  for (int i : {2, 3}) {
    // `i` is copied because the loop variable is gone by the time the gate opens and the task
    // runs.
    ASSERT_TRUE(pool.TrySubmit("queued", [&, i] {
      std::lock_guard<std::mutex> l(mu);
      ran.push_back(i);
    }));
  }
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(pool.TrySubmit("over", [held] {}));
  EXPECT_EQ(held.use_count(), 1) << "a refused task is destroyed at once";
  // The running task has already left the queue, so the count is 2, not 3.
  EXPECT_EQ(pool.GetStats().queued, 2u);
  // A zero timeout just looks at the state once, so this returns at once with one task running and
  // two queued.
  EXPECT_FALSE(pool.WaitIdle(std::chrono::milliseconds(0)));

  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(seconds(10)));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // A thread stays after its last task and waits for more work, so it still counts when the pool
  // is idle.
  EXPECT_EQ(pool.GetStats().threads, 1u) << "never more threads than the bound";
}

TEST(BoundedTasksTest, ThreadsStayWithinTheBoundUnderConcurrentSubmits) {
  // The queue holds more than all 4 * 100 = 400 submits, so none is refused even if no task has
  // run yet.
  BoundedTasks pool({.threads = 3, .queue = 1000});
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  submitters.reserve(4);
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.TrySubmit("n", [&] { ++done; }));
    });
  }
  // Joined before the wait for idle: the pool can be idle for a moment between two submits, and
  // `done` could then be read below 400.
  for (std::thread& t : submitters) t.join();
  ASSERT_TRUE(pool.WaitIdle(seconds(10)));
  EXPECT_EQ(done.load(), 400);
  // An upper bound, not an exact count: a thread is started only when none is waiting for work,
  // which depends on scheduling.
  EXPECT_LE(pool.GetStats().threads, 3u);
}

TEST(BoundedTasksTest, ACrashIsReportedAndTheThreadGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  BoundedTasks pool(
      {.threads = 1, .queue = 4, .on_crash = [&](std::string_view task, std::string_view what) {
         std::lock_guard<std::mutex> l(mu);
         reports.push_back(std::string(task) + ": " + std::string(what));
       }});
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.TrySubmit("throws", [] { throw std::runtime_error("boom"); }));
  // An int is not a `std::exception`, so it reaches the catch-all handler and is reported with a
  // fixed text.
  ASSERT_TRUE(pool.TrySubmit("throws anything", [] { throw 7; }));
  ASSERT_TRUE(pool.TrySubmit("after", [&] { after = true; }));
  ASSERT_TRUE(pool.WaitIdle(seconds(10)));
  EXPECT_TRUE(after);
  std::lock_guard<std::mutex> l(mu);
  // The order is certain because one thread takes the tasks first in, first out, and each report
  // is made before its task stops counting as running.
  EXPECT_EQ(reports,
            (std::vector<std::string>{"throws: boom", "throws anything: unknown exception"}));
}

// The pool object goes away while a task still runs: the wait is bounded, the queue is dropped,
// and the running task ends later on its own thread without touching freed memory
// (AddressSanitizer checks this).
TEST(BoundedTasksTest, ShutdownWaitsBrieflyAndOutlivesNothing) {
  // The gate and the promises live outside the inner block because the running task refers to them
  // after the pool is gone.
  TaskGate gate;
  std::promise<void> started;
  std::promise<void> finished;
  auto owned = std::make_shared<std::vector<int>>(1000, 7);  // what the running task reads
  auto queued_capture = std::make_shared<int>(0);
  {
    auto pool = std::make_unique<BoundedTasks>(BoundedTasks::Options{.threads = 1, .queue = 4});
    ASSERT_TRUE(pool->TrySubmit("running", [&gate, &started, &finished, data = owned] {
      started.set_value();
      gate.Wait();
      int sum = 0;
      for (int v : *data) sum += v;
      EXPECT_EQ(sum, 7000);
      finished.set_value();
    }));
    // Without this wait the task could still be queued at `Shutdown` and be dropped, and the wait
    // for `finished` would never end.
    started.get_future().wait();
    ASSERT_TRUE(
        pool->TrySubmit("queued", [queued_capture] { ADD_FAILURE() << "dropped task ran"; }));
    EXPECT_FALSE(pool->Shutdown(std::chrono::milliseconds(20))) << "the task is still running";
    EXPECT_EQ(queued_capture.use_count(), 1) << "the queue was dropped";
    EXPECT_FALSE(pool->TrySubmit("late", [] {}));
    EXPECT_TRUE(pool->GetStats().stopping);
    // The destructor shuts down again with no wait. The thread's loop holds its own reference to
    // the shared state, which therefore outlives the pool object.
    pool.reset();
  }
  owned.reset();  // only the task holds the data now
  gate.Open();
  // `finished` is set after the sum of 1000 * 7 = 7000 is checked, so the check has run before the
  // test ends.
  finished.get_future().wait();
}

}  // namespace
}  // namespace base
