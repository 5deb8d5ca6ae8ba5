/*
 * Checks how the number of polling threads is decided, with no queue or server started: tables of
 * settings and CPU counts go through CallThreadCount, and UsableCpus is compared with an affinity
 * mask that the test sets itself.
 */
#include "sdk/backend/call_queue.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sdk::backend {
namespace {

TEST(CallThreadCountTest, FollowsTheSettingOrTheUsableCpus) {
  struct Case {
    std::optional<std::string> setting;
    size_t cpus;
    size_t want;
  };
  // Unset with 0 CPUs still wants 1, since the default bounded by 0 would leave no polling thread.
  const Case cases[] = {
      {std::nullopt, 1, 1},
      {std::nullopt, 0, 1},
      {std::nullopt, 64, kDefaultCallThreads},
      {"", 64, kDefaultCallThreads},
      // The setting holds even beyond the CPUs.
      {"1", 8, 1},
      {"6", 2, 6},
      {std::to_string(kMaxCallThreads), 2, kMaxCallThreads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>") + " on " + std::to_string(c.cpus) + " CPUs");
    base::Result<size_t> got = CallThreadCount(c.setting, c.cpus);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CallThreadCountTest, RejectsWhatIsNotACount) {
  const std::string too_many = std::to_string(kMaxCallThreads + 1);
  // Spaces are not trimmed, and the twenty-digit value exceeds 64 bits, so overflow must give the
  // same error as 65.
  for (const std::string& bad : std::vector<std::string>{"0", "-1", "two", "2 ", " 2", "2.0", "0x4",
                                                         "99999999999999999999", too_many}) {
    SCOPED_TRACE(bad);
    base::Result<size_t> got = CallThreadCount(bad, 4);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid STRIDEWELL_CALL_THREADS \"" + bad +
                                         "\": want an integer from 1 to " +
                                         std::to_string(kMaxCallThreads));
  }
}

TEST(UsableCpusTest, CountsTheCpusThisThreadMayRunOn) {
  // Not the machine's CPUs: a process limited by `taskset` must see only its own.
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // CPU 0 may be outside the mask.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pid 0 means the calling thread, so the narrowed mask stays on this temporary thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCpus(), 1u);
    // Widening the mask again shows that the count is not kept from the first call.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCpus(), static_cast<size_t>(CPU_COUNT(&all)));
  }).join();
}

}  // namespace
}  // namespace sdk::backend
