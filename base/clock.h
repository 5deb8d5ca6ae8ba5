// File: clock.h
//
// An injectable source of the current time. Time-dependent logic (freshness, failure memory,
// rate buckets, token expiry) reads a `Clock` so that tests move time instead of sleeping.
//
//   FakeClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
//   limiter.Take(user, clock.Now());
//   clock.Advance(std::chrono::milliseconds(2500));
//
// Ages and intervals (how old a cached value is, how long ago something failed) read a
// `SteadyClock` instead: a step of the wall clock must neither keep a value fresh for ever nor
// expire it at once.
//
//   FakeSteadyClock steady;
//   SteadyTime built = steady.Now();
//   steady.Advance(std::chrono::minutes(5));  // steady.Now() - built == 5 min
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
  // The process-wide real clock.
  static const Clock& Real();
};

// A clock that stands still until moved; safe to read and move from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{}) : now_(start.time_since_epoch().count()) {}
  SystemTime Now() const override {
    return SystemTime(SystemTime::duration(now_.load(std::memory_order_acquire)));
  }
  void Set(SystemTime t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Advance(SystemTime::duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<SystemTime::rep> now_;
};

// The monotonic clock: readings only ever grow and mean nothing outside this process.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime Now() const = 0;
  // The process-wide real monotonic clock.
  static const SteadyClock& Real();
};

// A monotonic clock that stands still until moved forward; safe across threads.
class FakeSteadyClock final : public SteadyClock {
 public:
  // Starts well after the epoch, so that times a little before the start are still valid.
  explicit FakeSteadyClock(SteadyTime start = SteadyTime(std::chrono::hours(1000)))
      : now_(start.time_since_epoch().count()) {}
  SteadyTime Now() const override {
    return SteadyTime(SteadyTime::duration(now_.load(std::memory_order_acquire)));
  }
  void Advance(SteadyTime::duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<SteadyTime::rep> now_;
};

}  // namespace base
