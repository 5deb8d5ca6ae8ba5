/*
 * Wraps POSIX calls so that failures come back as an Error built from errno, or as a plain
 * fallback value.
 */
#include "base/posix.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

// errno is copied into an argument before any formatting, which could overwrite it.
Error ErrnoError(std::string_view what, Code code) { return ErrnoError(errno, what, code); }

Error ErrnoError(int error_number, std::string_view what, Code code) {
  return Error::New(code, fmt::format("{}: {}", what, std::strerror(error_number)));
}

Error WriteAll(int fd, std::string_view data, std::string_view what, Code code) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(what, code);
    // Without this a write that keeps returning 0 would loop forever, since data would never
    // shrink.
    if (n == 0) return Error::New(code, fmt::format("{}: nothing written", what));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace base
