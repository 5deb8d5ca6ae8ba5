/*
 * Runs each task on a detached thread of its own and keeps one count, running_, that tells waiters
 * and the destructor when those threads are done. Go raises the count and hands the task to
 * StartCounted. Timers take the same path later: TimerLoop in real time, or AdvanceTime in manual
 * time, calls FireDueLocked, which raises the count and ends in StartCounted. The count goes up
 * before a thread exists and comes down as the thread's last act, both under mu_. Exceptions from
 * a task stop in Run and go to Report.
 */
#include "base/background.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace base {
namespace {

// "2031-04-05T06:07:08.123456+02:00" in local time, the form the host reads from log lines.
std::string LocalTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch() -
                                                                      std::chrono::seconds(secs))
                    .count();
  // The library may round to_time_t up instead of truncating. At 7.9 s a result of 8 leaves
  // -100000 microseconds, which becomes 900000 with secs set back to 7.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // The sign is split off first so that the divisions work on a positive number: an offset of
    // -12600 s gives '-', 3 and 30, printed as "-03:30".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, zone);
}

void DefaultCrashReporter(std::string_view task, std::string_view what) {
  std::string line;
  JsonWriter w(&line);
  w.BeginObject();
  w.Key("@level");
  w.String("error");
  w.Key("@message");
  w.String("Background task crashed");
  w.Key("@timestamp");
  w.String(LocalTimestamp());
  w.Key("error");
  w.String(what);
  w.Key("task");
  w.String(task);
  w.EndObject();
  line.push_back('\n');
  // One write call keeps the line whole next to the logger's own lines.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

BackgroundTasks::BackgroundTasks() : BackgroundTasks(Options{}) {}

BackgroundTasks::BackgroundTasks(Options options)
    : manual_time_(options.manual_time), on_crash_(std::move(options.on_crash)) {}

BackgroundTasks::~BackgroundTasks() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  timers_.clear();
  pending_one_shot_ = 0;
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) {
    // TimerLoop needs mu_ to return from its wait, so joining with the lock held would deadlock.
    // After the join no timer can start another task, and the wait below sees the final count.
    lock.unlock();
    timer_thread_.join();
    lock.lock();
  }
  idle_cv_.wait(lock, [this] { return running_ == 0; });
}

// Copies the reporter under the lock and calls it without the lock, so a reporter may use this
// facility itself, and a concurrent SetCrashReporter can't replace the function in mid-call.
void BackgroundTasks::Report(const std::string& name, const std::string& what) {
  CrashReporter reporter;
  {
    std::lock_guard<std::mutex> g(mu_);
    reporter = on_crash_;
  }
  if (reporter) {
    reporter(name, what);
  } else {
    DefaultCrashReporter(name, what);
  }
}

void BackgroundTasks::Run(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Report(name, e.what());
  } catch (...) {
    Report(name, "unknown exception");
  }
}

void BackgroundTasks::Go(const std::string& name, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++running_;
  }
  StartCounted(name, std::move(fn));
}

void BackgroundTasks::StartCounted(const std::string& name, std::function<void()> fn) {
  std::string failure;
  try {
    std::thread([this, name, fn = std::move(fn)]() mutable {
      Run(name, fn);
      fn = nullptr;  // the task's captures die before the facility may
      // Notifying while mu_ is held matters: once running_ is 0 and the lock is free, the
      // destructor may finish and idle_cv_ is gone.
      std::lock_guard<std::mutex> g(mu_);
      --running_;
      idle_cv_.notify_all();
    }).detach();
    return;
  } catch (const std::system_error& e) {
    failure = fmt::format("cannot start a thread: {}", e.what());
  }
  {
    // No thread exists to give the count back, so it is returned here. Otherwise the destructor
    // would wait forever.
    std::lock_guard<std::mutex> g(mu_);
    --running_;
    idle_cv_.notify_all();
  }
  Report(name, failure);
}

TimerId BackgroundTasks::After(std::string name, std::chrono::nanoseconds delay,
                               std::function<void()> fn) {
  return AddTimer(std::move(name), delay, std::chrono::nanoseconds::zero(), std::move(fn));
}

TimerId BackgroundTasks::Every(std::string name, std::chrono::nanoseconds interval,
                               std::function<void()> fn) {
  // A zero interval marks a one-shot timer in AddTimer, so the smallest periodic interval is 1 ns.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::nanoseconds(1);
  return AddTimer(std::move(name), interval, interval, std::move(fn));
}

TimerId BackgroundTasks::AddTimer(std::string name, std::chrono::nanoseconds delay,
                                  std::chrono::nanoseconds interval, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  TimerId id = ++next_id_;
  // A task still running during destruction may get here. Its timer is dropped, and Cancel on the
  // returned id gives false.
  if (stopping_) return id;
  auto due = NowLocked() + std::max(delay, std::chrono::nanoseconds::zero());
  timers_.emplace(id, Timer{std::move(name), std::move(fn), interval, due});
  if (interval == std::chrono::nanoseconds::zero()) ++pending_one_shot_;
  // The check and the start happen under mu_, so two first callers can't both create the thread.
  // The new thread blocks on mu_ until this call returns.
  if (!manual_time_ && !timer_thread_.joinable()) {
    timer_thread_ = std::thread([this] { TimerLoop(); });
  }
  // The loop may be asleep until a later due time and must work out the earliest one again.
  timer_cv_.notify_all();
  return id;
}

bool BackgroundTasks::Cancel(TimerId id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  if (it->second.interval == std::chrono::nanoseconds::zero()) --pending_one_shot_;
  timers_.erase(it);
  timer_cv_.notify_all();
  // Removing the last pending one-shot can make the facility idle without any task ending.
  idle_cv_.notify_all();
  return true;
}

std::chrono::steady_clock::time_point BackgroundTasks::NowLocked() const {
  return manual_time_ ? manual_now_ : std::chrono::steady_clock::now();
}

void BackgroundTasks::FireDueLocked(std::unique_lock<std::mutex>& lock) {
  auto now = NowLocked();
  // Due timers are gathered first and started after the scan, because releasing mu_ inside the
  // loop would let Cancel or a new timer change the map under the iterator.
  std::vector<std::pair<std::string, std::function<void()>>> start;
  for (auto it = timers_.begin(); it != timers_.end();) {
    Timer& t = it->second;
    if (t.due > now) {
      ++it;
      continue;
    }
    // Counted as running before the timer leaves the set, so that WaitIdle never sees a gap.
    ++running_;
    if (t.interval == std::chrono::nanoseconds::zero()) {
      start.emplace_back(std::move(t.name), std::move(t.fn));
      --pending_one_shot_;
      it = timers_.erase(it);
    } else {
      // Copied, not moved, since the timer stays in the map and needs its function for the next
      // run.
      start.emplace_back(t.name, t.fn);
      t.due += t.interval;
      // Missed runs collapse into one. With a 2 s interval, due at 2 s and now at 4.999 s, the
      // next due time of 4 s has passed as well, so it becomes 6.999 s.
      if (t.due <= now) t.due = now + t.interval;
      ++it;
    }
  }
  if (start.empty()) return;
  // StartCounted and Report lock mu_ themselves when a thread can't be started, and the mutex is
  // not recursive.
  lock.unlock();
  for (auto& [name, fn] : start) StartCounted(name, std::move(fn));
  lock.lock();
}

void BackgroundTasks::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    // The map is ordered by id, not by due time, so finding the earliest timer takes a full scan.
    auto earliest = timers_.begin()->second.due;
    for (const auto& [id, t] : timers_) earliest = std::min(earliest, t.due);
    if (earliest <= std::chrono::steady_clock::now()) {
      FireDueLocked(lock);
    } else {
      // A timeout, a notification and a spurious wakeup are all handled alike: the loop looks at
      // stopping_ and the timers afresh.
      timer_cv_.wait_until(lock, earliest);
    }
  }
}

bool BackgroundTasks::IdleLocked() const {
  return running_ == 0 && (manual_time_ || pending_one_shot_ == 0);
}

bool BackgroundTasks::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return IdleLocked(); });
}

// Time moves in one jump, and the call returns once the due tasks are started, not finished.
// Follow it with WaitIdle before checking their effects.
void BackgroundTasks::AdvanceTime(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!manual_time_) return;
  manual_now_ += d;
  FireDueLocked(lock);
}

int BackgroundTasks::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

void BackgroundTasks::SetCrashReporter(CrashReporter reporter) {
  std::lock_guard<std::mutex> g(mu_);
  on_crash_ = std::move(reporter);
}

void WriteBackgroundCrashLine(std::string_view task, std::string_view what) {
  DefaultCrashReporter(task, what);
}

BackgroundTasks& DefaultBackgroundTasks() {
  static BackgroundTasks* tasks = new BackgroundTasks();  // never destroyed: timers may be pending
  return *tasks;
}

}  // namespace base
