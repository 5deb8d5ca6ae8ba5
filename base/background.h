// File: background.h
//
// `BackgroundTasks` starts work that outlives the call that asked for it: fire-and-forget
// tasks, delayed tasks and periodic tasks. Each task runs on a thread of its own (there is no
// queue and no limit, so a long task never delays another). An exception that escapes a task
// is caught and reported (a JSON log line on standard error unless a reporter is set), and the
// process keeps running. Tests wait until the facility is idle instead of sleeping.
//
//   BackgroundTasks& bg = DefaultBackgroundTasks();
//   bg.Go("mark satisfied", [req] { Write(req); });
//   TimerId t = bg.After("dispose", std::chrono::seconds(5), [inst] { inst->Dispose(); });
//   bg.Cancel(t);                               // false once it has fired
//   bg.WaitIdle(std::chrono::seconds(1));       // tests: running tasks and pending timers
//
// A facility made with `manual_time` never fires timers by itself: `AdvanceTime` moves its
// timer time and starts every timer that became due, so tests of delays need no sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

using TimerId = uint64_t;

class BackgroundTasks {
 public:
  // Called with the task's name and the text of the exception that escaped it.
  using CrashReporter = std::function<void(std::string_view task, std::string_view what)>;

  struct Options {
    // Timers fire only through `AdvanceTime`.
    bool manual_time = false;
    // Empty: the default reporter (an Error line "Background task crashed" on standard error
    // with the fields "task" and "error").
    CrashReporter on_crash;
  };

  BackgroundTasks();
  explicit BackgroundTasks(Options options);
  // Cancels pending timers and waits for running tasks, whose captures may refer to objects
  // that die with the owner of this facility.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `fn` now on a thread of its own.
  void Go(const std::string& name, std::function<void()> fn);
  // Starts `fn` once `delay` has passed.
  TimerId After(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn);
  // Starts `fn` every `interval` (the first run one interval from now) until cancelled.
  TimerId Every(std::string name, std::chrono::nanoseconds interval, std::function<void()> fn);
  // Removes a pending timer; false when it is unknown or a one-shot timer has already fired.
  // A run that has already started is not interrupted.
  bool Cancel(TimerId id);

  // Waits until no task runs and no one-shot timer is pending (periodic timers never count),
  // or `timeout` passes. Returns true when idle. In manual-time mode pending timers do not
  // count either, since they cannot fire while the caller waits.
  bool WaitIdle(std::chrono::nanoseconds timeout);
  // Moves the timer time of a manual-time facility and starts the timers that became due.
  void AdvanceTime(std::chrono::nanoseconds d);

  // Tasks running now.
  int Running() const;
  void SetCrashReporter(CrashReporter reporter);

 private:
  struct Timer {
    std::string name;
    std::function<void()> fn;
    std::chrono::nanoseconds interval{0};  // zero: one-shot
    std::chrono::steady_clock::time_point due;
  };

  TimerId AddTimer(std::string name, std::chrono::nanoseconds delay,
                   std::chrono::nanoseconds interval, std::function<void()> fn);
  std::chrono::steady_clock::time_point NowLocked() const;
  // Starts every timer due at `now`; mu_ is held and released around each start.
  void FireDueLocked(std::unique_lock<std::mutex>& lock);
  void TimerLoop();
  // Starts a task whose run has already been counted in running_.
  void StartCounted(const std::string& name, std::function<void()> fn);
  void Run(const std::string& name, const std::function<void()>& fn);
  void Report(const std::string& name, const std::string& what);
  bool IdleLocked() const;

  const bool manual_time_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;                   // waits on mu_: a task ended, a timer left
  std::condition_variable timer_cv_;                  // waits on mu_: the timer set changed
  CrashReporter on_crash_;                            // guarded by mu_
  int running_ = 0;                                   // guarded by mu_
  int pending_one_shot_ = 0;                          // guarded by mu_
  TimerId next_id_ = 0;                               // guarded by mu_
  std::map<TimerId, Timer> timers_;                   // guarded by mu_
  std::chrono::steady_clock::time_point manual_now_;  // guarded by mu_ (manual time only)
  bool stopping_ = false;                             // guarded by mu_
  std::thread timer_thread_;  // started with the first timer (real time only); joined at end
};

// The process-wide facility; never destroyed.
BackgroundTasks& DefaultBackgroundTasks();

// The report of a crash when no reporter is set: an Error line "Background task crashed" on
// standard error with the fields "task" and "error".
void WriteBackgroundCrashLine(std::string_view task, std::string_view what);

}  // namespace base
