/*
 * Buffers finished spans in a bounded queue and exports them in batches from one background
 * thread, so ending a span does not wait for the exporter. OnEnd queues copies, and Run wakes on a
 * timer, a full batch, a flush or a stop and calls ExportBatch. The state they share is guarded by
 * mu_, which is released while an export runs. Shutdown drains the queue within a bound;
 * destruction alone leaves queued spans unexported.
 */
#include "base/tracing_batch.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

namespace base::tracing {

BatchProcessor::BatchProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(std::move(options)) {
  life_ = Context::Background().WithCancel(&cancel_life_);
  thread_ = std::thread([this] { Run(); });
}

BatchProcessor::~BatchProcessor() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  cancel_life_();
  if (thread_.joinable()) thread_.join();
}

void BatchProcessor::OnEnd(const SpanData& span) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A dropped span never reaches enqueued_, so a flush does not wait for it.
    if (stopping_ || queue_.size() >= options_.max_queue) {
      ++stats_.dropped;
      return;
    }
    queue_.push_back(span);
    ++enqueued_;
    if (queue_.size() < options_.max_batch) return;
  }
  cv_.notify_one();
}

// Enter with `lock` held; it is held again on return. The exporter and on_error run without it, so
// other threads can keep queuing spans meanwhile.
void BatchProcessor::ExportBatch(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  // At least one span is taken even if max_batch is 0, otherwise the drain loop in Run would make
  // no progress.
  const size_t n = std::min(queue_.size(), std::max<size_t>(options_.max_batch, 1));
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  Error err;
  try {
    err = exporter_->ExportWithin(ctx.WithTimeout(options_.export_timeout), batch);
  } catch (const std::exception& e) {
    err = Error::New(Code::kInternal, fmt::format("span export crashed: {}", e.what()));
  }
  if (!err.ok() && options_.on_error) options_.on_error(err, n);
  lock.lock();
  (err.ok() ? stats_.exported : stats_.failed) += n;
  // Doubles the pause after each consecutive failure: a 1 s delay with a 5 s cap gives 1, 2, 4,
  // then 5 s. One success resets it.
  pause_ = err.ok() ? std::chrono::milliseconds(0)
                    : std::min(options_.max_failure_pause,
                               pause_.count() == 0 ? options_.schedule_delay : pause_ * 2);
  // Failed spans count as handled too, so a flush ends even when the export fails.
  handled_ += n;
  done_cv_.notify_all();
}

void BatchProcessor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto due = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (true) {
    cv_.wait_until(lock, due, [&] {
      // A pause after failure holds back full batches, but not a flush or a stop.
      return quit_ || stopping_ || (pause_.count() == 0 && queue_.size() >= options_.max_batch) ||
             (flush_target_ > handled_ && !queue_.empty());
    });
    if (quit_) break;
    if (stopping_) {
      const Context ctx = *final_ctx_;
      while (!queue_.empty() && !ctx.Done()) ExportBatch(lock, ctx);
      stats_.dropped += queue_.size();
      handled_ += queue_.size();
      queue_.clear();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool timer = now >= due;
    const bool full = pause_.count() == 0 && queue_.size() >= options_.max_batch;
    if (!queue_.empty() && (timer || full || flush_target_ > handled_)) {
      ExportBatch(lock, life_);
      // A failed export sets the pause; the next export waits for it, or the usual delay.
      due = std::chrono::steady_clock::now() +
            (pause_.count() > 0 ? pause_ : std::chrono::milliseconds(options_.schedule_delay));
    } else if (timer) {
      // Without a new deadline, an empty queue would make the wait return at once and spin.
      due = now + options_.schedule_delay;
    }
  }
  finished_ = true;
  done_cv_.notify_all();
}

Error BatchProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Spans queued after this point do not prolong this flush.
  const uint64_t target = enqueued_;
  flush_target_ = std::max(flush_target_, target);
  cv_.notify_one();
  if (ctx.Wait(lock, done_cv_, [&] { return handled_ >= target || finished_; })) return {};
  return ctx.Err();
}

Error BatchProcessor::Shutdown(const Context& ctx) {
  const Context bounded = ctx.WithTimeout(options_.shutdown_bound);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || quit_) return {};
    stopping_ = true;
    final_ctx_ = bounded;
    cv_.notify_one();
    if (!bounded.Wait(lock, done_cv_, [&] { return finished_; })) {
      // An export in flight outlives the bound: end it; the loop then drops the rest.
      lock.unlock();
      cancel_life_();
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  return bounded.Err();
}

BatchStats BatchProcessor::Stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

}  // namespace base::tracing
