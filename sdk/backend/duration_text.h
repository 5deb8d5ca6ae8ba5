// Durations written the way the host's log readers expect: "1m2.5s", "3.000401s", "1.5ms",
// "250µs", "0s". The logger middleware writes a call's elapsed time in this form.
#pragma once

#include <chrono>
#include <string>

namespace sdk::backend {

// A second or more as hours, minutes and seconds ("1h0m5s", "1m2.5s"), leading zero units
// left out and the seconds' fraction without trailing zeros; below a second one number with
// the unit "ms", "µs" (U+00B5) or "ns"; zero as "0s"; a negative duration with a leading "-".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace sdk::backend
