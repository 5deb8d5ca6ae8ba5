// File: tracing_batch.h
//
// A span processor that hands finished spans to an exporter in batches, from a thread of its
// own, so that ending a span never waits for the network:
//
//   auto p = std::make_shared<tracing::BatchProcessor>(exporter, tracing::BatchOptions{});
//   tracing::Tracer tracer({.processors = {p}});
//   ...
//   p->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(1)));
//   p->Stats().dropped;  // spans that found the queue full
//
// `OnEnd` takes a lock only to append to a bounded queue; when the queue is full the span is
// dropped and counted. The export thread sends a batch when `max_batch` spans wait or
// `schedule_delay` has passed since the last export, each export within `export_timeout`;
// after failures it waits longer (see `max_failure_pause`).
// `Shutdown` exports what is queued within the context's deadline and the processor's own
// `shutdown_bound`, whichever ends first; spans still queued then are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/tracing.h"

namespace base::tracing {

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{10000};
  std::chrono::milliseconds shutdown_bound{1000};
  // After a failed export the next one waits a pause that starts at `schedule_delay` and
  // doubles with each further failure up to this (spans queue meanwhile, and drop when full),
  // so a receiver that is down or slow is not kept busy and costs the process little.
  std::chrono::milliseconds max_failure_pause{60000};
  // Called on the export thread with each failed export (after the exporter's own retries).
  std::function<void(const Error&, size_t spans)> on_error;
};

struct BatchStats {
  uint64_t exported = 0;  // spans in exports that succeeded
  uint64_t failed = 0;    // spans in exports that failed
  uint64_t dropped = 0;   // spans not exported: queue full, or left over at shutdown
};

class BatchProcessor final : public SpanProcessor {
 public:
  BatchProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options);
  // Stops the export thread without exporting what is queued (Shutdown first to keep it).
  ~BatchProcessor() override;
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  void OnEnd(const SpanData& span) override;
  // Waits until every span queued before the call has been handed to the exporter, or the
  // context ends (then its error).
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

  BatchStats Stats() const;

 private:
  void Run();
  // Exports one batch taken from the front of the queue; `lock` holds mu_ on entry and exit.
  void ExportBatch(std::unique_lock<std::mutex>& lock, const Context& ctx);

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;          // wakes the export thread
  std::condition_variable done_cv_;     // wakes flushers
  std::deque<SpanData> queue_;          // guarded by mu_
  uint64_t enqueued_ = 0;               // guarded by mu_; spans ever queued
  uint64_t handled_ = 0;                // guarded by mu_; spans taken off the queue and finished
  uint64_t flush_target_ = 0;           // guarded by mu_; export now until handled_ reaches it
  bool stopping_ = false;               // guarded by mu_; no more spans are accepted
  bool quit_ = false;                   // guarded by mu_; the thread leaves at once
  std::optional<Context> final_ctx_;    // guarded by mu_; the bound of the final flush
  bool finished_ = false;               // guarded by mu_; the thread has left its loop
  CancelFunc cancel_life_;              // ends an export that is in flight
  Context life_;                        // the context of the regular exports
  BatchStats stats_;                    // guarded by mu_
  std::chrono::milliseconds pause_{0};  // guarded by mu_; after the last failed export
  std::thread thread_;
};

}  // namespace base::tracing
