// A server process started by a benchmark: spawned directly (no shell) with piped standard
// output and error, its first output line read against a deadline, the rest of its output
// drained so that it never blocks on a full pipe, and stopped by signal or by itself.
//
//   ASSIGN_OR_RETURN(auto child, bench::ChildProcess::Spawn({.executable = exe, .args = {path}}));
//   ASSIGN_OR_RETURN(std::string line, child->ReadFirstLine(std::chrono::seconds(10)));
//   ...
//   child->Stop(SIGTERM, std::chrono::seconds(2));  // SIGKILL once the grace period is over
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace bench {

struct SpawnOptions {
  std::string executable;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& options);
  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // When the spawn call was made (steady clock).
  std::chrono::steady_clock::time_point spawned_at() const { return spawned_at_; }

  // Reads standard output up to the first newline; fails when the child closes its output or
  // the time-out passes first. Afterwards the rest of standard output is drained in the
  // background. The returned line has no newline; `at` gets the time the newline was read.
  base::Result<std::string> ReadFirstLine(std::chrono::milliseconds timeout,
                                          std::chrono::steady_clock::time_point* at = nullptr);

  // Sends `sig` (when not 0), waits up to `grace` for the child to end, then SIGKILLs it.
  // Returns the wait status text ("exit status 0", "signal 9").
  std::string Stop(int sig, std::chrono::milliseconds grace);

  // The last bytes the child wrote on standard error (for error messages).
  std::string StderrTail() const;

 private:
  ChildProcess() = default;
  void Drain(int fd, bool keep_tail);

  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point spawned_at_;
  int stdout_fd_ = -1;
  bool stdout_drained_ = false;  // the drain owns stdout_fd_ once started
  std::string stdout_rest_;      // read past the first line; only touched before the drain starts
  std::thread stdout_drain_;
  std::thread stderr_drain_;
  bool reaped_ = false;
  int wait_status_ = 0;

  mutable std::mutex mu_;
  std::string stderr_tail_;  // guarded by mu_
};

}  // namespace bench
