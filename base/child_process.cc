/*
 * Starts a child process with its standard output and standard error on pipes, reads those pipes
 * and collects the exit status. SpawnPiped hands the caller a pid and two read ends; DrainPipe
 * reads one of them to its end and closes it. WaitForChild waits for a limited time, and
 * KillAndReap ends a child that takes too long. Once either has reaped the child, its pid may be
 * reused and must not be passed on again.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/posix.h"

extern char** environ;

namespace base {

std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::string prefix = name + "=";
    // The prefix includes "=", so a change to PATH leaves PATHEXT alone. A change without a value
    // only removes the variable.
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

Result<PipedChild> SpawnPiped(const std::string& executable, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps a child started by another thread from inheriting the write end, which
  // would hold off end of file here. The copies made by dup2 don't carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return ErrnoError("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    Error e = ErrnoError("pipe");
    close(out[0]);
    close(out[1]);
    return e;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Actions run in the order they were added, so the pipes are already on descriptors 1 and 2 when
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the readers would never see end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return ErrnoError(rc, "start " + executable);
  }
  return PipedChild{pid, out[0], err[0]};
}

std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The child is checked before the deadline, so a zero timeout still notices one that has
    // already ended.
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // not our child any more: nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

void DrainPipe(int fd, FunctionRef<void(std::string_view)> sink, const std::atomic<bool>* stop) {
  char buf[16 * 1024];
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    // Without a stop flag poll blocks. With one it wakes every 50 ms to look at the flag, and once
    // that is set it takes only what is already in the pipe. This ends the drain even if a
    // descendant of the child keeps the write end open.
    const int wait_ms = stop == nullptr ? -1 : stop->load() ? 0 : 50;
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (stop != nullptr && stop->load()) break;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  close(fd);
}

}  // namespace base
