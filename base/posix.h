// Thin helpers over the POSIX calls that several programs of this tree make: an error from
// `errno`, a write that resumes after partial writes and interruptions, and an environment
// lookup that tells an unset variable from an empty one, and the count of CPUs this thread may
// use.
//
//   if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe");  // "pipe: Too many ..."
//   RETURN_IF_ERROR(base::WriteAll(STDOUT_FILENO, text));
//   std::optional<std::string> dir = base::LookupEnv("TMPDIR");
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "<what>: <the text of errno>", of kind `code`. Reads `errno` first, so that it may be called
// right after the failed call.
Error ErrnoError(std::string_view what, Code code = Code::kInternal);
// The same for an error number that a call returned instead of setting `errno`.
Error ErrnoError(int error_number, std::string_view what, Code code = Code::kInternal);

// Writes all of `data` to `fd`; fails ("<what>: <reason>", of kind `code`) when the descriptor
// refuses it or takes nothing. What was written before the failure stays written.
Error WriteAll(int fd, std::string_view data, std::string_view what = "write",
               Code code = Code::kInternal);

// The value of the environment variable `name`, or nullopt when it is unset.
std::optional<std::string> LookupEnv(std::string_view name);

// The CPUs the calling thread may run on (its affinity mask); 1 when it cannot be read.
size_t UsableCpus();

}  // namespace base
