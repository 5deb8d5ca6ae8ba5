/*
 * Checks DurationText against a table of exact strings, from zero through each unit to both ends
 * of the nanosecond range.
 */
#include "sdk/backend/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace sdk::backend {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, WritesEachMagnitudeLikeTheHostsReaders) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3000401us, "3.000401s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 5s, "1h0m5s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {100h, "100h0m0s"},
      {-1500us, "-1.5ms"},
      {-62500ms, "-1m2.5s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DurationText(c.d), c.text);
  }
}

}  // namespace
}  // namespace sdk::backend
