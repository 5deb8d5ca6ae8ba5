/*
 * Puts the local date and time in front of a message and writes it to standard error; the
 * formatting takes the time as an argument, so only PrintTimestamped reads the clock.
 */
#include "sdk/internal/standalone/timestamped_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "base/posix.h"

namespace sdk::standalone {

std::string TimestampedLine(std::chrono::system_clock::time_point now, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  // The prefix keeps the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void PrintTimestamped(std::string_view message) {
  std::string line = TimestampedLine(std::chrono::system_clock::now(), message);
  (void)base::WriteAll(STDERR_FILENO, line);
}

}  // namespace sdk::standalone
