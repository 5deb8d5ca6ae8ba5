/*
 * Gives out the real wall and monotonic clocks, each a function-local static built once, on first
 * use, even when several threads ask together.
 */
#include "base/clock.h"

namespace base {
namespace {
class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};
class RealSteadyClock final : public SteadyClock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

const SteadyClock& SteadyClock::Real() {
  static const RealSteadyClock clock;
  return clock;
}

}  // namespace base
