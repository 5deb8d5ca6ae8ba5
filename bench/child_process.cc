#include "bench/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/error.h"
#include "base/posix.h"

extern char** environ;

namespace bench {

namespace {

constexpr size_t kStderrTailBytes = 4096;

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const SpawnOptions& options) {
  // The environment: inherited, with the options' variables set on top.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) {
    std::string kv = k;
    kv += '=';
    kv += v;
    env_strings.push_back(std::move(kv));
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.executable);
  for (const std::string& a : options.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::ErrnoError("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    base::Error err = base::ErrnoError("pipe");
    close(out_pipe[0]);
    close(out_pipe[1]);
    return err;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->spawned_at_ = std::chrono::steady_clock::now();
  int rc = posix_spawn(&child->pid_, options.executable.c_str(), &actions, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    child->pid_ = -1;
    return base::ErrnoError(rc, fmt::format("spawn {}", options.executable));
  }
  child->stdout_fd_ = out_pipe[0];
  child->stderr_fd_ = err_pipe[0];
  ChildProcess* raw = child.get();
  child->stderr_drain_ = std::thread([raw] { raw->Drain(raw->stderr_fd_, true); });
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) Stop(SIGKILL, std::chrono::milliseconds(0));
  if (stdout_drain_.joinable()) stdout_drain_.join();
  if (stderr_drain_.joinable()) stderr_drain_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

base::Result<std::string> ChildProcess::ReadFirstLine(std::chrono::milliseconds timeout,
                                                      std::chrono::steady_clock::time_point* at) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  char chunk[4096];
  while (true) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      if (at != nullptr) *at = std::chrono::steady_clock::now();
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      stdout_rest_ = buf.substr(nl + 1);
      stdout_drain_ = std::thread([this] { Drain(stdout_fd_, false); });
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Errorf("no output line within {} ms; stderr: {}", timeout.count(), StderrTail());
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("poll");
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
  char chunk[16384];
  while (true) {
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (keep_tail) {
      std::lock_guard<std::mutex> lock(mu_);
      stderr_tail_.append(chunk, static_cast<size_t>(r));
      if (stderr_tail_.size() > 2 * kStderrTailBytes) {
        stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
      }
    }
  }
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return status;
    if (r < 0 && errno != EINTR) return 0;  // not our child any more: nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return "not started";
  if (reaped_) return WaitStatusText(wait_status_);
  if (sig != 0) kill(pid_, sig);
  std::optional<int> status = WaitFor(grace);
  if (!status) {
    kill(pid_, SIGKILL);
    status = WaitFor(std::chrono::seconds(10));
  }
  reaped_ = true;
  wait_status_ = status.value_or(0);
  return WaitStatusText(wait_status_);
}

std::string ChildProcess::StderrTail() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (stderr_tail_.size() <= kStderrTailBytes) return stderr_tail_;
  return stderr_tail_.substr(stderr_tail_.size() - kStderrTailBytes);
}

}  // namespace bench
