// Runs a system command directly (no shell: the arguments are passed as they are) and captures
// its standard output, within a time bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace sdk::standalone {

struct CommandResult {
  int exit_code = 0;  // -1 when ended by a signal
  std::string output;
};

// Looks `argv[0]` up in PATH. Fails when the command cannot start or does not end within
// `timeout` (it is killed then). Output beyond `max_output` bytes is dropped.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       size_t max_output = 1 << 20);

}  // namespace sdk::standalone
