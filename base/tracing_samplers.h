// File: tracing_samplers.h
//
// Samplers beyond the fixed and ratio ones of tracing.h: a rate limit on sampled traces, and
// one that follows a sampling strategy fetched from a strategy server.
//
//   auto rate = tracing::RateLimitingSampler(2.5);   // at most 2.5 traces a second
//   auto remote = std::make_shared<tracing::RemoteSampler>(tracing::RemoteSamplerOptions{
//       .url = "http://127.0.0.1:5778/sampling", .service = "norvale-stridewell-app",
//       .fallback_ratio = 0.1});
//   remote->Start();  // fetches now and then every `refresh`
//   remote->Stop();
//
// A strategy document is JSON: {"strategyType": "PROBABILISTIC", "probabilisticSampling":
// {"samplingRate": 0.25}} or {"strategyType": "RATE_LIMITING", "rateLimitingSampling":
// {"maxTracesPerSecond": 5}}; with "operationSampling" present its
// "defaultSamplingProbability" applies. Each fetch is bounded in time and in body size; while
// no strategy can be used (before the first good answer, or after a failed fetch) the sampler
// samples the fallback ratio of trace IDs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "base/tracing.h"

namespace base::tracing {

// Samples at most `per_second` spans a second (a token bucket holding up to max(1, per_second)
// tokens, full at start). Not parent-based: wrap it for that.
std::shared_ptr<const Sampler> RateLimitingSampler(double per_second, const Clock* clock = nullptr);

// The sampler a strategy document asks for, or an error naming what is wrong with it.
Result<std::shared_ptr<const Sampler>> SamplerFromStrategy(std::string_view json,
                                                           const Clock* clock = nullptr);

struct RemoteSamplerOptions {
  std::string url;      // the strategy server; "service=<service>" is added to its query
  std::string service;  // the service name the strategy is asked for
  double fallback_ratio = 0.001;
  std::chrono::milliseconds refresh{60000};
  std::chrono::milliseconds fetch_timeout{5000};
  size_t max_body_bytes = 64 << 10;
  const Clock* clock = nullptr;
  // Told about each failed fetch (from the refresh thread).
  std::function<void(const Error&)> on_error;
};

class RemoteSampler final : public Sampler {
 public:
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;
  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;

  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id,
                    std::string_view name) const override;

  // Starts the refresh thread (a first fetch at once). Call at most once.
  void Start();
  // Ends the refresh thread, cancelling a fetch in flight.
  void Stop();
  // One fetch now, on the calling thread; the result also replaces the current sampler.
  Error Refresh(const Context& ctx);
  // The URL the strategy is fetched from.
  const std::string& strategy_url() const { return strategy_url_; }

 private:
  const RemoteSamplerOptions options_;
  const std::string strategy_url_;
  const std::shared_ptr<const Sampler> fallback_;
  // The sampler in force; swapped whole by the refresh thread, read by every span start.
  mutable std::mutex current_mu_;
  std::shared_ptr<const Sampler> current_;  // guarded by current_mu_
  void SetCurrent(std::shared_ptr<const Sampler> s);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  CancelFunc cancel_;  // ends a fetch in flight
  Context life_;
  std::thread thread_;
};

}  // namespace base::tracing
