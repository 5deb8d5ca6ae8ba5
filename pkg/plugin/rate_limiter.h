// Per-user token buckets that smooth bursts of expensive requests: a user may make `burst`
// requests at once, then `refillPerSec` a second on average. Local to the process and to one
// app instance; buckets are kept for the instance's life.
//
//   userRateLimiter limiter(20, 1);
//   auto [allowed, wait] = limiter.allow(user_id);
//   if (!allowed) { writeRateLimited(w, wait); return; }
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class tokenBucket {
 public:
  tokenBucket(double max_tokens, double refill_per_sec, base::SteadyTime now)
      : tokens_(max_tokens),
        maxTokens_(max_tokens),
        refillPerSec_(refill_per_sec),
        lastRefill_(now) {}

  // Refills for the time since the last refill, on the monotonic clock (so a step of the wall
  // clock neither refills a bucket nor keeps one empty), then takes one token if a whole one is
  // there.
  bool take(base::SteadyTime now);
  // The time until one whole token is available; zero when one is.
  std::chrono::milliseconds retryAfter();

 private:
  std::mutex mu_;
  double tokens_;  // guarded by mu_
  const double maxTokens_;
  const double refillPerSec_;
  base::SteadyTime lastRefill_;  // guarded by mu_
};

class userRateLimiter {
 public:
  userRateLimiter(double burst, double refill_per_sec,
                  const base::Clock& clock = base::Clock::Real())
      : burst_(burst), refillPerSec_(refill_per_sec), clock_(clock) {}

  struct Decision {
    bool allowed;
    std::chrono::milliseconds wait;  // zero when allowed
  };
  // Takes a token from the bucket of `key` (created full on first use).
  Decision allow(std::string_view key);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const double burst_;
  const double refillPerSec_;
  const base::Clock& clock_;
  std::mutex mu_;  // guards the map only; each bucket has its own lock
  std::unordered_map<std::string, std::unique_ptr<tokenBucket>, KeyHash, std::equal_to<>>
      buckets_;  // guarded by mu_
};

// The standard refusal: "Retry-After" the wait in whole seconds (a fraction counts as a full
// second), then {"error":"rate-limited"} with status 429.
void writeRateLimited(sdk::httpadapter::ResponseWriter& w, std::chrono::milliseconds wait);

}  // namespace plugin
