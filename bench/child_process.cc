/*
 * Runs a child process with its output piped and keeps both pipes moving. Spawn starts a thread
 * that drains standard error at once, while standard output is read by the caller in ReadFirstLine
 * until the first newline and by a second thread after that. Stop reaps the child and remembers
 * its status, and the destructor relies on it before joining the threads. Only the standard error
 * tail is shared between threads, under mu_.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/child_process.h"
#include "base/error.h"
#include "base/posix.h"

namespace bench {

namespace {

constexpr size_t kStderrTailBytes = 4096;

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const SpawnOptions& options) {
  // The environment: inherited, with the options' variables set on top.
  base::EnvChanges changes(options.env.begin(), options.env.end());
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  // Taken before the spawn, so times measured from it include the cost of starting the process.
  child->spawned_at_ = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(base::PipedChild piped, base::SpawnPiped(options.executable, options.args,
                                                            base::BuildEnvironment(changes)));
  child->pid_ = piped.pid;
  child->stdout_fd_ = piped.out_fd;
  ChildProcess* raw = child.get();
  // The thread keeps a plain pointer, which stays good when the unique_ptr is moved, and the
  // destructor joins the thread before the members go away.
  child->stderr_drain_ = std::thread([raw, fd = piped.err_fd] { raw->Drain(fd, true); });
  return child;
}

ChildProcess::~ChildProcess() {
  // The kill comes before the joins: a drain may wait for the end of its pipe, which a running
  // child holds open.
  if (pid_ > 0 && !reaped_) Stop(SIGKILL, std::chrono::milliseconds(0));
  if (stdout_drain_.joinable()) stdout_drain_.join();
  if (stderr_drain_.joinable()) stderr_drain_.join();
  // The drains close the descriptors they were given.
  if (!stdout_drained_ && stdout_fd_ >= 0) close(stdout_fd_);
}

base::Result<std::string> ChildProcess::ReadFirstLine(std::chrono::milliseconds timeout,
                                                      std::chrono::steady_clock::time_point* at) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  char chunk[4096];
  while (true) {
    // The buffer is searched before the deadline is checked, so a line completed by the last read
    // is returned even if time has just run out.
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      if (at != nullptr) *at = std::chrono::steady_clock::now();
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      stdout_rest_ = buf.substr(nl + 1);
      stdout_drained_ = true;
      stdout_drain_ = std::thread([this, fd = stdout_fd_] { Drain(fd, false); });
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from poll, which would then wait without limit. The cast drops
    // fractions, so less than 1 ms left counts as expired.
    if (left.count() <= 0) {
      return base::Errorf("no output line within {} ms; stderr: {}", timeout.count(), StderrTail());
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("poll");
    // Back to the top, where the deadline check builds the time-out error.
    if (n == 0) continue;
    ssize_t r = read(stdout_fd_, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      return base::Errorf("child closed its output before a full line (\"{}\" so far); stderr: {}",
                          buf, StderrTail());
    }
    buf.append(chunk, static_cast<size_t>(r));
  }
}

void ChildProcess::Drain(int fd, bool keep_tail) {
  base::DrainPipe(fd, [&](std::string_view data) {
    if (!keep_tail) return;
    std::lock_guard<std::mutex> lock(mu_);
    stderr_tail_.append(data);
    // Trimming only past twice the limit avoids shifting the string on every chunk. With 8,000
    // bytes held, 500 more make 8,500, and the first 4,404 are erased to leave 4,096.
    if (stderr_tail_.size() > 2 * kStderrTailBytes) {
      stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
    }
  });
}

std::string ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return "not started";
  // A reaped pid may be reused by the system, so a repeated call returns the saved status and
  // sends no signal.
  if (reaped_) return base::WaitStatusText(wait_status_);
  if (sig != 0) kill(pid_, sig);
  std::optional<int> status = base::WaitForChild(pid_, grace);
  if (!status) status = base::KillAndReap(pid_);
  reaped_ = true;
  wait_status_ = *status;
  return base::WaitStatusText(wait_status_);
}

std::string ChildProcess::StderrTail() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Between trims the buffer can hold up to 8,192 bytes, so the result is cut to the last 4,096
  // here.
  if (stderr_tail_.size() <= kStderrTailBytes) return stderr_tail_;
  return stderr_tail_.substr(stderr_tail_.size() - kStderrTailBytes);
}

}  // namespace bench
