#include "sdk/backend/grpcplugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/posix.h"

namespace sdk::grpcplugin {

void StdioHub::Publish(StdioChunk chunk) {
  if (chunk.data.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!subscribers_.empty()) {
    for (StdioSubscriber* s : subscribers_) s->OnStdio(chunk);
    return;
  }
  backlog_bytes_ += chunk.data.size();
  backlog_.push_back(std::move(chunk));
  size_t drop = 0;
  while (backlog_bytes_ > backlog_limit_ && drop < backlog_.size()) {
    backlog_bytes_ -= backlog_[drop].data.size();
    ++drop;
  }
  backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void StdioHub::Subscribe(StdioSubscriber* subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  if (subscribers_.empty()) {
    for (const StdioChunk& c : backlog_) subscriber->OnStdio(c);
    backlog_.clear();
    backlog_bytes_ = 0;
  }
  subscribers_.push_back(subscriber);
}

void StdioHub::Unsubscribe(StdioSubscriber* subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                     subscribers_.end());
}

namespace {

// Forwards what arrives on `fd` until the pipe ends, or, once `stopping` is set, until nothing
// more is waiting: a child process that inherited the write end must not keep us here.
void ReadLoop(int fd, StdioChannel channel, StdioHub* hub, const std::atomic<bool>* stopping) {
  char buf[32 * 1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, stopping->load() ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (stopping->load()) break;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    hub->Publish(StdioChunk{channel, std::string(buf, static_cast<size_t>(n))});
  }
  close(fd);
}

// Points `target` at a new pipe and returns the pipe's read end (close-on-exec).
base::Result<int> RedirectIntoPipe(int target) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("create stdio pipe");
  if (dup2(fds[1], target) < 0) {
    base::Error err = base::ErrnoError("redirect stdio");
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

base::Result<std::unique_ptr<StdioRedirect>> StdioRedirect::Start(
    std::shared_ptr<StdioHub> hub, const std::function<void(int saved_stderr)>& before_redirect) {
  std::unique_ptr<StdioRedirect> r(new StdioRedirect());
  r->hub_ = std::move(hub);
  r->saved_stdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  r->saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (r->saved_stdout_ < 0 || r->saved_stderr_ < 0) return base::ErrnoError("keep original stdio");
  if (before_redirect) before_redirect(r->saved_stderr_);
  ASSIGN_OR_RETURN(int out_read, RedirectIntoPipe(STDOUT_FILENO));
  base::Result<int> err_read = RedirectIntoPipe(STDERR_FILENO);
  if (!err_read.ok()) {
    dup2(r->saved_stdout_, STDOUT_FILENO);
    close(out_read);
    return err_read.error();
  }
  StdioHub* h = r->hub_.get();
  r->stdout_reader_ = std::thread(ReadLoop, out_read, StdioChannel::kStdout, h, &r->stopping_);
  r->stderr_reader_ = std::thread(ReadLoop, *err_read, StdioChannel::kStderr, h, &r->stopping_);
  return r;
}

void StdioRedirect::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Putting the originals back closes the pipes' last write ends (unless a child process still
  // holds one), so the readers see the end of their pipe once everything written is read.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_stdout_, STDOUT_FILENO);
  dup2(saved_stderr_, STDERR_FILENO);
  stopping_.store(true);
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  close(saved_stdout_);
  saved_stdout_ = -1;
  // The saved standard error stays open: the logger keeps writing to it.
}

StdioRedirect::~StdioRedirect() { Stop(); }

}  // namespace sdk::grpcplugin
