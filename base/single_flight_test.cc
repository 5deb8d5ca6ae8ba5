// Runs under ThreadSanitizer.
#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/time_limit_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::RunWithinTimeLimit;
using Flight = SingleFlight<std::string, int>;

// A gate the leader's work waits on until the test opens it.
class LeaderGate {
 public:
  void Open() { opened_.Notify(); }
  void Wait() { opened_.Wait(); }

 private:
  Notification opened_;
};

void WaitForWaiters(const Flight& flight, const std::string& key, int n) {
  while (flight.Waiters(key) < n) std::this_thread::yield();
}

TEST(SingleFlightTest, ConcurrentCallersShareOneComputation) {
  Flight flight;
  LeaderGate gate;
  std::atomic<int> runs{0};
  constexpr int kCallers = 16;
  std::vector<Result<int>> results(kCallers, Result<int>(0));
  std::vector<int> shared(kCallers, -1);
  auto work = [&]() -> Result<int> {
    runs.fetch_add(1);
    gate.Wait();
    return 7;
  };

  std::thread leader([&] {
    bool s = false;
    results[0] = flight.Do(Context::Background(), "k", work, &s);
    shared[0] = s;
  });
  while (flight.InFlight() == 0) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (int i = 1; i < kCallers; ++i) {
    waiters.emplace_back([&, i] {
      bool s = false;
      results[i] = flight.Do(Context::Background(), "k", work, &s);
      shared[i] = s;
    });
  }
  WaitForWaiters(flight, "k", kCallers - 1);
  // Another key is not held up by "k".
  EXPECT_EQ(*flight.Do(Context::Background(), "other", [] { return Result<int>(1); }), 1);
  gate.Open();
  leader.join();
  for (auto& t : waiters) t.join();

  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].ok());
    EXPECT_EQ(*results[i], 7);
    EXPECT_EQ(shared[i], i == 0 ? 0 : 1);
  }
  EXPECT_EQ(flight.InFlight(), 0u);

  // Finished work is not remembered: the next call computes again.
  EXPECT_EQ(*flight.Do(Context::Background(), "k", [] { return Result<int>(8); }), 8);
}

TEST(SingleFlightTest, AWaiterLeavesWithItsContextWhileTheWorkGoesOn) {
  Flight flight;
  LeaderGate gate;
  const Error kFailed = Error::Sentinel("upstream down", Code::kUnavailable);
  std::optional<Result<int>> leader_result, patient_result;
  std::thread leader([&] {
    leader_result.emplace(flight.Do(Context::Background(), "k", [&]() -> Result<int> {
      gate.Wait();
      return kFailed;
    }));
  });
  while (flight.InFlight() == 0) std::this_thread::yield();
  std::thread patient([&] {
    patient_result.emplace(flight.Do(Context::Background(), "k", [] { return Result<int>(0); }));
  });
  WaitForWaiters(flight, "k", 1);

  CancelFunc cancel;
  Context impatient_ctx = Context::Background().WithCancel(&cancel);
  std::optional<Result<int>> impatient_result;
  std::thread impatient([&] {
    impatient_result.emplace(flight.Do(impatient_ctx, "k", [] { return Result<int>(0); }));
  });
  WaitForWaiters(flight, "k", 2);
  cancel();
  impatient.join();
  ASSERT_FALSE(impatient_result->ok());
  EXPECT_TRUE(Is(impatient_result->error(), ContextCanceled()));
  EXPECT_EQ(flight.InFlight(), 1u);  // the shared work is still running

  // A deadline ends a wait too.
  Result<int> timed =
      flight.Do(Context::Background().WithTimeout(5ms), "k", [] { return Result<int>(0); });
  EXPECT_TRUE(Is(timed.error(), Code::kDeadlineExceeded));

  gate.Open();
  leader.join();
  patient.join();
  // The error itself is shared, so callers can test it by identity.
  EXPECT_TRUE(Is(leader_result->error(), kFailed));
  EXPECT_TRUE(Is(patient_result->error(), kFailed));
}

TEST(SingleFlightTest, WorkThatThrowsReleasesTheWaiters) {
  Flight flight;
  LeaderGate gate;
  std::optional<Result<int>> waiter_result;
  bool leader_threw = false;
  std::thread leader([&] {
    try {
      (void)flight.Do(Context::Background(), "k", [&]() -> Result<int> {
        gate.Wait();
        throw std::runtime_error("bug");
      });
    } catch (const std::runtime_error&) {
      leader_threw = true;
    }
  });
  while (flight.InFlight() == 0) std::this_thread::yield();
  std::thread waiter([&] {
    waiter_result.emplace(flight.Do(Context::Background(), "k", [] { return Result<int>(0); }));
  });
  WaitForWaiters(flight, "k", 1);
  gate.Open();
  leader.join();
  waiter.join();
  EXPECT_TRUE(leader_threw);
  EXPECT_TRUE(Is(waiter_result->error(), Code::kInternal));
  EXPECT_EQ(flight.InFlight(), 0u);
}

TEST(SingleFlightTest, AWaiterCancelledAsTheFlightEndsNeverDeadlocks) {
  // Two callers of one key, many times over: the waiter's context is cancelled (as the host
  // cancels a call) at about the moment the leader's work ends. Whichever comes first, the
  // waiter leaves with the result or with its cancellation, and later flights still run.
  RunWithinTimeLimit("cancelled waiter racing the flight's end", 60s, [] {
    Flight flight;
    constexpr int kRounds = 500;
    int cancelled = 0;
    // How far the cancellation lags the leader's release, in yields: positive, the canceller
    // waits; negative, the release waits. It follows the boundary between the two endings (a
    // cancellation that came too late moves it earlier, and the other way round), so that
    // rounds fall on both sides of it however fast this machine or build runs.
    int lag = 0;
    constexpr int kMaxLag = 256;
    for (int round = 0; round < kRounds; ++round) {
      LeaderGate gate;
      std::atomic<bool> go{false};
      std::thread leader([&] {
        EXPECT_EQ(*flight.Do(Context::Background(), "k",
                             [&]() -> Result<int> {
                               gate.Wait();
                               return round;
                             }),
                  round);
      });
      while (flight.InFlight() == 0) std::this_thread::yield();
      CancelFunc cancel;
      Context ctx = Context::Background().WithCancel(&cancel);
      std::optional<Result<int>> waited;
      std::thread waiter(
          [&] { waited.emplace(flight.Do(ctx, "k", [] { return Result<int>(-1); })); });
      WaitForWaiters(flight, "k", 1);
      std::thread canceller([&] {
        while (!go.load()) std::this_thread::yield();
        for (int spin = 0; spin < lag; ++spin) std::this_thread::yield();
        cancel();
      });
      go = true;
      for (int spin = 0; spin < -lag; ++spin) std::this_thread::yield();
      gate.Open();
      leader.join();
      canceller.join();
      waiter.join();
      ASSERT_TRUE(waited.has_value());
      if (waited->ok()) {
        EXPECT_EQ(**waited, round);
        lag = std::max(lag - 1, -kMaxLag);
      } else {
        EXPECT_TRUE(Is(waited->error(), ContextCanceled()));
        ++cancelled;
        lag = std::min(lag + 1, kMaxLag);
      }
    }
    EXPECT_EQ(flight.InFlight(), 0u);
    EXPECT_EQ(*flight.Do(Context::Background(), "k", [] { return Result<int>(1); }), 1);
    // Both endings happened: the race was real.
    EXPECT_GT(cancelled, 0);
    EXPECT_LT(cancelled, kRounds);
  });
}

}  // namespace
}  // namespace base
