// Child processes started directly (no shell) with their standard output and error on pipes:
// the environment they get, the start, waiting with a bound, killing, and draining a pipe so
// that a child never blocks on a full one. The host emulator's plugin launcher and the
// benchmarks' server processes are built on these.
//
//   ASSIGN_OR_RETURN(base::PipedChild child,
//                    base::SpawnPiped(exe, {"--flag"}, base::BuildEnvironment({{"TZ", "UTC"}})));
//   std::thread err([&] { base::DrainPipe(child.err_fd, [&](std::string_view d) { ... }); });
//   std::optional<int> status = base::WaitForChild(child.pid, std::chrono::seconds(2));
//   if (!status) status = base::KillAndReap(child.pid);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/result.h"

namespace base {

// Changes on top of the inherited environment, applied in order: a value sets, nullopt removes.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The inherited environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes);

struct PipedChild {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the child's standard output; the caller closes it
  int err_fd = -1;  // read end of the child's standard error; the caller closes it
};

// Starts `executable` with `args` and the environment `env` ("NAME=value" entries). Standard
// input is shared; no other descriptor of ours is inherited. Fails ("start <executable>: ...")
// when the program cannot be started.
Result<PipedChild> SpawnPiped(const std::string& executable, const std::vector<std::string>& args,
                              const std::vector<std::string>& env);

// "exit status 1", "signal 9", else "status <n>".
std::string WaitStatusText(int wait_status);

// The wait status once `pid` has ended within `timeout` (0: look once), else nullopt. A pid
// that is no longer our child counts as ended, with status 0.
std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout);

// Sends SIGKILL and reaps the child: its wait status.
int KillAndReap(pid_t pid);

// Reads `fd` to its end, handing each piece to `sink`, then closes it. Once `*stop` is set
// (when given) it also ends as soon as nothing more is waiting: a grandchild that inherited the
// pipe must not keep the reader beyond the child's life.
void DrainPipe(int fd, FunctionRef<void(std::string_view)> sink,
               const std::atomic<bool>* stop = nullptr);

}  // namespace base
