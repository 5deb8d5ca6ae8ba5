// Plain progress and failure lines of the process entry and the standalone modes, written to
// standard error with a local date and time in front ("2031/04/05 06:07:08 Error: ...").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sdk::standalone {

// "<yyyy/mm/dd hh:mm:ss> <message>\n" in local time.
std::string TimestampedLine(std::chrono::system_clock::time_point now, std::string_view message);

// Writes TimestampedLine(now, message) to standard error.
void PrintTimestamped(std::string_view message);

}  // namespace sdk::standalone
