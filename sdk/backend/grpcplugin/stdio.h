// Forwarding of the process's standard output and standard error to the host once the handshake
// line is out: descriptors 1 and 2 are redirected into pipes, and what arrives there is handed to
// the subscribers of the stdio stream (the host), with bounded buffering so that a slow or absent
// reader never blocks a writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace sdk::grpcplugin {

enum class StdioChannel { kStdout = 1, kStderr = 2 };

struct StdioChunk {
  StdioChannel channel;
  std::string data;
};

// Receives chunks; called on a reader thread, must not block.
class StdioSubscriber {
 public:
  virtual ~StdioSubscriber() = default;
  virtual void OnStdio(const StdioChunk& chunk) = 0;
};

// Hands published chunks to every subscriber. Chunks published while nobody listens are kept,
// up to `backlog_bytes` (oldest dropped first), for the first subscriber, since the host opens
// its stream only after it has connected.
class StdioHub {
 public:
  explicit StdioHub(size_t backlog_bytes = 256 * 1024) : backlog_limit_(backlog_bytes) {}

  void Publish(StdioChunk chunk);
  // After `Unsubscribe` returns, `subscriber` is never called again.
  void Subscribe(StdioSubscriber* subscriber);
  void Unsubscribe(StdioSubscriber* subscriber);

 private:
  const size_t backlog_limit_;
  std::mutex mu_;
  std::vector<StdioSubscriber*> subscribers_;  // guarded by mu_
  std::vector<StdioChunk> backlog_;            // guarded by mu_
  size_t backlog_bytes_ = 0;                   // guarded by mu_
};

// Redirects descriptors 1 and 2 into pipes read by two threads that publish to a hub.
class StdioRedirect {
 public:
  // Keeps a duplicate of the original standard error (`saved_stderr()`) and points 1 and 2 at
  // the pipes. `before_redirect`, when given, gets that duplicate before descriptor 2 changes:
  // a writer moved onto it there loses no line to the pipe.
  static base::Result<std::unique_ptr<StdioRedirect>> Start(
      std::shared_ptr<StdioHub> hub,
      const std::function<void(int saved_stderr)>& before_redirect = {});
  ~StdioRedirect();

  // A descriptor on the original standard error, open for the life of the process.
  int saved_stderr() const { return saved_stderr_; }

  // Puts the original descriptors back and waits until the readers have forwarded everything
  // written so far. Safe to call more than once.
  void Stop();

 private:
  StdioRedirect() = default;
  std::shared_ptr<StdioHub> hub_;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  bool stopped_ = false;
};

}  // namespace sdk::grpcplugin
