// File: clock.h
//
// An injectable source of the current time. Time-dependent logic (freshness, failure memory,
// rate buckets, token expiry) reads a `Clock` so that tests move time instead of sleeping.
//
// A clock has two readings. `Now` is the wall clock: for instants shared with other systems
// (a token's expiry, a timestamp). `SteadyNow` is monotonic: for ages and intervals measured
// by this process, which a step of the wall clock (a correction, a suspended host) must neither
// stretch nor cut short.
//
//   FakeClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
//   limiter.Take(user, clock.Now());
//   clock.Advance(std::chrono::milliseconds(2500));  // time passes: both readings move
//   clock.Set(clock.Now() - std::chrono::hours(1));  // the wall clock steps: SteadyNow stays
#pragma once

#include <atomic>
#include <chrono>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // The process-wide real clock.
  static const Clock& Real();
};

// A clock that stands still until moved; safe to read and move from several threads. Its
// steady reading starts at the steady clock's epoch.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{}) : now_(start.time_since_epoch().count()) {}
  SystemTime Now() const override {
    return SystemTime(SystemTime::duration(now_.load(std::memory_order_acquire)));
  }
  SteadyTime SteadyNow() const override {
    return SteadyTime(SteadyTime::duration(steady_.load(std::memory_order_acquire)));
  }
  // Steps the wall clock to `t`, forwards or backwards; the steady reading does not move.
  void Set(SystemTime t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }
  // Lets `d` pass: both readings move. A negative `d` is a step of the wall clock back, as
  // with Set: the steady reading never goes backwards.
  void Advance(SystemTime::duration d) {
    now_.fetch_add(d.count(), std::memory_order_acq_rel);
    if (d > SystemTime::duration::zero()) {
      steady_.fetch_add(std::chrono::duration_cast<SteadyTime::duration>(d).count(),
                        std::memory_order_acq_rel);
    }
  }

 private:
  std::atomic<SystemTime::rep> now_;
  std::atomic<SteadyTime::rep> steady_{0};
};

}  // namespace base
