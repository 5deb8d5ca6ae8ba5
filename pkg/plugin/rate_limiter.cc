/*
 * Buckets refill lazily, with no timer: take credits the time since the last refill before it
 * spends. allow finds or creates the bucket under the map's lock and spends under the bucket's
 * own, so different keys contend only for the lookup.
 */
#include "pkg/plugin/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "pkg/plugin/json_response.h"

namespace plugin {

bool tokenBucket::take(base::SteadyTime now) {
  std::lock_guard<std::mutex> g(mu_);
  const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
  // Callers read the clock before locking, so now can be older than lastRefill_; moving that back
  // would credit the same time twice.
  if (elapsed > 0) {
    tokens_ = std::min(maxTokens_, tokens_ + elapsed * refillPerSec_);
    lastRefill_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

std::chrono::milliseconds tokenBucket::retryAfter() {
  std::lock_guard<std::mutex> g(mu_);
  // Does not refill, so it relies on a take just before: 0.5 tokens at 1 per second give 500 ms.
  const double deficit = 1 - tokens_;
  if (deficit <= 0) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(deficit / refillPerSec_ * 1000)));
}

userRateLimiter::Decision userRateLimiter::allow(std::string_view key) {
  const base::SteadyTime now = clock_.SteadyNow();
  tokenBucket* bucket;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      it = buckets_
               .emplace(std::string(key), std::make_unique<tokenBucket>(burst_, refillPerSec_, now))
               .first;
    }
    bucket = it->second.get();  // buckets are never removed, so the pointer stays valid
  }
  if (bucket->take(now)) return {true, std::chrono::milliseconds::zero()};
  return {false, bucket->retryAfter()};
}

void writeRateLimited(sdk::httpadapter::ResponseWriter& w, std::chrono::milliseconds wait) {
  const int64_t ms = std::max<int64_t>(wait.count(), 0);
  // 1001 ms gives 2000 / 1000 = 2, while 1000 ms stays 1.
  const int64_t seconds = (ms + 999) / 1000;
  sdk::httpadapter::SetHeader(w.Header(), "Retry-After", std::to_string(seconds));
  writeError(w, "rate-limited", 429);
}

}  // namespace plugin
