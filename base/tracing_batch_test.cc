// Runs under ThreadSanitizer.
#include "base/tracing_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records batches; while `hold` is set an export waits until it is cleared or its context
// ends (a receiver that does not answer).
class FakeExporter final : public SpanExporter {
 public:
  Error Export(std::span<const SpanData> spans) override {
    return ExportWithin(Context::Background(), spans);
  }
  Error ExportWithin(const Context& ctx, std::span<const SpanData> spans) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!ctx.Wait(lock, cv_, [&] { return !hold_; })) return ctx.Err();
    batches_.push_back(spans.size());
    for (const SpanData& s : spans) names_.push_back(s.name);
    cv_.notify_all();
    return fail_ ? Error::New(Code::kUnavailable, "receiver down") : Error();
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Fail(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = on;
  }
  // Waits until `n` spans arrived (or a few seconds passed); returns the batch sizes.
  std::vector<size_t> WaitForSpans(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, seconds(10), [&] { return names_.size() >= n; });
    return batches_;
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, seconds(10), [&] { return entered_ >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return names_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;               // guarded by mu_
  bool fail_ = false;               // guarded by mu_
  int entered_ = 0;                 // guarded by mu_
  std::vector<size_t> batches_;     // guarded by mu_
  std::vector<std::string> names_;  // guarded by mu_
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

TEST(BatchProcessorTest, ExportsWhenABatchIsFullAndOnTheTimer) {
  {
    auto exporter = std::make_shared<FakeExporter>();
    BatchProcessor p(exporter, {.max_batch = 3, .schedule_delay = std::chrono::hours(1)});
    for (int i = 0; i < 7; ++i) p.OnEnd(Named("s"));
    EXPECT_EQ(exporter->WaitForSpans(6), (std::vector<size_t>{3, 3}));
    EXPECT_EQ(exporter->Count(), 6u);  // the seventh waits for a full batch or the timer
    EXPECT_TRUE(p.Shutdown(Context::Background()).ok());
    EXPECT_EQ(exporter->Count(), 7u);
    EXPECT_EQ(p.Stats().exported, 7u);
  }
  {
    auto exporter = std::make_shared<FakeExporter>();
    BatchProcessor p(exporter, {.max_batch = 100, .schedule_delay = milliseconds(20)});
    p.OnEnd(Named("lonely"));
    EXPECT_EQ(exporter->WaitForSpans(1), (std::vector<size_t>{1}));
  }
}

TEST(BatchProcessorTest, AFullQueueDropsAndCountsWithoutBlocking) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Hold(true);
  BatchProcessor p(exporter, {.max_queue = 4, .max_batch = 2, .schedule_delay = seconds(3600)});
  p.OnEnd(Named("a"));
  p.OnEnd(Named("b"));  // a full batch: taken off the queue and stuck in the exporter
  exporter->WaitEntered(1);
  for (int i = 0; i < 10; ++i) p.OnEnd(Named("more"));  // returns although nothing moves
  EXPECT_EQ(p.Stats().dropped, 6u);                     // 4 fit in the queue
  exporter->Hold(false);
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(seconds(10))).ok());
  EXPECT_EQ(exporter->Count(), 6u);
  BatchStats st = p.Stats();
  EXPECT_EQ(st.exported, 6u);
  EXPECT_EQ(st.dropped, 6u);
}

TEST(BatchProcessorTest, FailedExportsAreCountedAndReported) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Fail(true);
  std::atomic<size_t> reported{0};
  BatchProcessor p(exporter, {.max_batch = 2,
                              .schedule_delay = seconds(3600),
                              .on_error = [&](const Error& err, size_t n) {
                                EXPECT_EQ(err.code(), Code::kUnavailable);
                                reported += n;
                              }});
  p.OnEnd(Named("a"));
  p.OnEnd(Named("b"));
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(seconds(10))).ok());
  EXPECT_EQ(p.Stats().failed, 2u);
  EXPECT_EQ(reported.load(), 2u);
}

TEST(BatchProcessorTest, AfterAFailureExportsPauseAndAFullBatchWaits) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Fail(true);
  BatchProcessor p(exporter, {.max_batch = 2,
                              .schedule_delay = std::chrono::hours(1),
                              .max_failure_pause = std::chrono::hours(2)});
  p.OnEnd(Named("a"));
  p.OnEnd(Named("b"));
  exporter->WaitForSpans(2);
  for (int i = 0; i < 4; ++i) p.OnEnd(Named("c"));  // two full batches: they wait out the pause
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(exporter->Count(), 2u);
  // A flush does not wait for the pause.
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(seconds(10))).ok());
  EXPECT_EQ(exporter->Count(), 6u);
}

TEST(BatchProcessorTest, ShutdownFlushesWithinItsBound) {
  // A receiver that never answers: the final flush gives up at the processor's bound, counts
  // what it could not send, and later spans are dropped.
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Hold(true);
  BatchProcessor p(exporter, {.max_batch = 2,
                              .schedule_delay = seconds(3600),
                              .export_timeout = seconds(3600),
                              .shutdown_bound = milliseconds(200)});
  for (int i = 0; i < 5; ++i) p.OnEnd(Named("s"));
  exporter->WaitEntered(1);  // one batch in flight, three queued
  const auto start = std::chrono::steady_clock::now();
  Error err = p.Shutdown(Context::Background().WithTimeout(seconds(60)));
  EXPECT_EQ(err.code(), Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));  // bounded, not hung
  p.OnEnd(Named("late"));
  BatchStats st = p.Stats();
  EXPECT_EQ(st.exported, 0u);
  EXPECT_EQ(st.failed + st.dropped, 6u);
}

TEST(BatchProcessorTest, ConcurrentSpansAreAllAccountedFor) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchProcessor p(exporter, {.max_queue = 64, .max_batch = 16, .schedule_delay = milliseconds(1)});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) p.OnEnd(Named("c"));
    });
  }
  std::thread flusher([&] {
    for (int i = 0; i < 20; ++i) (void)p.ForceFlush(Context::Background().WithTimeout(seconds(5)));
  });
  for (auto& t : threads) t.join();
  flusher.join();
  ASSERT_TRUE(p.Shutdown(Context::Background().WithTimeout(seconds(10))).ok());
  BatchStats st = p.Stats();
  EXPECT_EQ(st.exported + st.dropped, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(exporter->Count(), st.exported);
}

}  // namespace
}  // namespace base::tracing
