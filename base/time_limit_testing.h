// Test support for code that could deadlock: runs a scenario on a thread of its own and ends
// the test process with a failure when the scenario has not finished in time, so that a
// regression fails the run instead of hanging it.
//
//   RunWithinTimeLimit("waiter and canceller", std::chrono::seconds(20), [&] {
//     std::thread canceller([&] { cancel(); });
//     ctx.SleepFor(std::chrono::hours(1));
//     canceller.join();
//   });
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace base::testing {

// Runs `scenario` and returns once it has; when it is still running after `limit` (deadlocked,
// as threads that wait on each other cannot be interrupted), reports `what` on standard error
// and ends the process with status 1 at once.
inline void RunWithinTimeLimit(std::string_view what, std::chrono::seconds limit,
                               const std::function<void()>& scenario) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread runner([&] {
    scenario();
    finished.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %.*s did not finish within %lld s (deadlock?)\n",
                 static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace base::testing
