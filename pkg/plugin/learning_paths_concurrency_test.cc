// Runs under ThreadSanitizer.
// The process's built-in catalogue is decoded once however many requests reach it first at the
// same time, and is then shared read-only by their evaluators.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/learning_paths.h"

namespace plugin {
namespace {

TEST(LearningPathsConcurrencyTest, FirstUsesShareOneDecodedCatalogue) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const bundledCatalogue*> seen(kThreads);
  std::vector<int> satisfied(kThreads);
  const std::vector<completionRecordSpec> records = {{.guide_id = "welcome-tour",
                                                      .guide_source = "bundled",
                                                      .completed_at = "2026-03-01T10:00:00Z",
                                                      .completion_percent = 100}};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each request has its own evaluator; only the catalogue is shared.
      obligationEvaluator ev(base::Context(), sdk::log::Logger(nullptr),
                             {bundledPathGuides(sdk::log::Logger(nullptr))});
      base::Result<obligationEvaluator::progressList> p = ev.guideProgress(
          records, assignmentSpec{.target_type = "path", .target_id = "first-steps"});
      satisfied[i] = p.ok() && assignmentSatisfied(*p) ? 1 : 0;
      seen[i] = &loadLocalCatalogue();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(satisfied[i], 1);
  }
  ASSERT_TRUE(seen[0]->ok());
}

}  // namespace
}  // namespace plugin
