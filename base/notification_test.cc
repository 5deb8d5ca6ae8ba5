// Runs under ThreadSanitizer.
#include "base/notification.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/time_limit_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(NotificationTest, WakesEveryWaiterOnceAndStaysNotified) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  // Nothing has notified yet, so this must run into its timeout.
  EXPECT_FALSE(n.WaitFor(1ms));
  testing::RunWithinTimeLimit("waiters", std::chrono::seconds(20), [&] {
    std::vector<std::thread> waiters;
    waiters.reserve(4);
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { n.Wait(); });
    // This thread may start waiting before or after Notify; both orders must give true.
    std::thread late([&] { EXPECT_TRUE(n.WaitFor(std::chrono::seconds(20))); });
    n.Notify();
    n.Notify();
    for (auto& t : waiters) t.join();
    late.join();
  });
  EXPECT_TRUE(n.HasBeenNotified());
  // The flag is tested before any waiting, so even a zero timeout succeeds.
  EXPECT_TRUE(n.WaitFor(0ms));
}

}  // namespace
}  // namespace base
