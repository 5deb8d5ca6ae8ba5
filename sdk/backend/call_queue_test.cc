/*
 * Checks how CallThreadCount turns an optional text setting and a CPU count into a number of
 * threads: the counts it gives for usable input, and the exact text of its error for the rest.
 */
#include "sdk/backend/call_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sdk::backend {
namespace {

TEST(CallThreadCountTest, FollowsTheSettingOrTheUsableCpus) {
  struct Case {
    std::optional<std::string> setting;
    size_t cpus;
    size_t want;
  };
  // An empty setting is expected to count as unset: on 64 CPUs both give kDefaultCallThreads. With
  // no setting, 0 CPUs must still give one thread.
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
  // One above the maximum must fail just like text that is no number, and so must a value too long
  // for 64 bits.
  const std::string too_many = std::to_string(kMaxCallThreads + 1);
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

}  // namespace
}  // namespace sdk::backend
