#include "sdk/backend/grpcplugin/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace sdk::grpcplugin {
namespace {

TEST(StopSignalsTest, HandlerRunsOnTheSignalThreadForEachSignal) {
  BlockStopSignals();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  SetStopSignalHandler([&](int sig) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(sig);
    cv.notify_all();
  });
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGINT);
  {
    std::unique_lock<std::mutex> lock(mu);
    // Pending signals of one kind may merge, so at least one of each must arrive.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::count(seen.begin(), seen.end(), SIGINT) >= 1 &&
             std::count(seen.begin(), seen.end(), SIGTERM) >= 1;
    }));
  }
  // Replace the handler before `seen` goes away.
  SetStopSignalHandler([](int) {});
}

TEST(StopSignalsTest, WithoutAHandlerTheSignalEndsTheProcess) {
  // A fresh process (re-executed), so that its signal thread is its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        SetStopSignalHandler({});
        kill(getpid(), SIGTERM);
        sleep(5);
        _exit(0);  // not reached when the default action ran
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace sdk::grpcplugin
