// File: bounded_tasks.h
//
// `BoundedTasks` runs fire-and-forget background work on a small, fixed number of threads with
// a queue of fixed length. Work that finds the queue full is refused at once (the caller logs
// it and drops it), so a burst of requests can never grow threads or memory without bound. An
// exception that escapes a task is caught and reported; the thread goes on with the next task.
//
// The threads share the pool's state with the pool object, so `Shutdown` can stop waiting after
// a short bound and the object can be destroyed while a task still runs: the task finishes on
// its own thread, touching only what it owns. Tests wait for the pool to become idle instead of
// sleeping.
//
//   base::BoundedTasks pool({.threads = 4, .queue = 64});
//   if (!pool.TrySubmit("mark satisfied", [req] { Write(req); })) { ...log the drop... }
//   pool.WaitIdle(std::chrono::seconds(5));        // tests: nothing queued, nothing running
//   pool.Shutdown(std::chrono::milliseconds(500));  // at exit: drop the queue, wait a little
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class BoundedTasks {
 public:
  // Called with the task's name and the text of the exception that escaped it.
  using CrashReporter = std::function<void(std::string_view task, std::string_view what)>;

  struct Options {
    // Threads that run tasks; started as work arrives, kept until shutdown.
    size_t threads = 4;
    // Tasks that may wait for a thread; one more is refused.
    size_t queue = 64;
    // Empty: crashes are reported to standard error as an Error line "Background task crashed".
    CrashReporter on_crash;
  };

  explicit BoundedTasks(Options options);
  // `Shutdown` with no wait: queued tasks are dropped, running ones finish on their own.
  ~BoundedTasks();
  BoundedTasks(const BoundedTasks&) = delete;
  BoundedTasks& operator=(const BoundedTasks&) = delete;

  // Queues `fn`; false when the queue is full or the pool is shut down (`fn` is then destroyed
  // unrun, on the caller's thread).
  [[nodiscard]] bool TrySubmit(std::string name, std::function<void()> fn);

  // Waits until nothing is queued and nothing runs, or `timeout` passes; true when idle.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  // Refuses new work, drops what is queued, and waits up to `wait` for running tasks; true when
  // none is left running. Later calls only wait.
  bool Shutdown(std::chrono::nanoseconds wait);

  struct Stats {
    size_t queued = 0;
    size_t running = 0;
    size_t threads = 0;
    bool stopping = false;  // shut down: every submit is refused
  };
  Stats GetStats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
