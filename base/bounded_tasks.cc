#include "base/bounded_tasks.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/background.h"

namespace base {

struct BoundedTasks::State {
  struct Item {
    std::string name;
    std::function<void()> fn;
  };

  explicit State(Options o)
      : max_threads(o.threads == 0 ? 1 : o.threads),
        max_queue(o.queue),
        on_crash(std::move(o.on_crash)) {}

  const size_t max_threads;
  const size_t max_queue;
  const CrashReporter on_crash;

  mutable std::mutex mu;
  std::condition_variable work_cv;          // waits on mu: a task was queued, or stopping
  mutable std::condition_variable idle_cv;  // waits on mu: a task ended or the queue emptied
  std::deque<Item> queue;                   // guarded by mu
  size_t running = 0;                       // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t waiting = 0;                       // guarded by mu: threads waiting for work
  bool stopping = false;                    // guarded by mu

  void Report(const std::string& name, std::string_view what) const {
    if (on_crash) {
      on_crash(name, what);
    } else {
      WriteBackgroundCrashLine(name, what);
    }
  }

  void RunOne(Item& item) const {
    try {
      item.fn();
    } catch (const std::exception& e) {
      Report(item.name, e.what());
    } catch (...) {
      Report(item.name, "unknown exception");
    }
    item.fn = nullptr;  // the task's captures die before it counts as done
  }

  // The loop of one thread; `self` keeps the state alive for as long as the thread runs.
  static void Loop(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(self->mu);
    while (true) {
      ++self->waiting;
      self->work_cv.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      --self->waiting;
      if (self->queue.empty()) break;  // stopping
      Item item = std::move(self->queue.front());
      self->queue.pop_front();
      ++self->running;
      lock.unlock();
      self->RunOne(item);
      lock.lock();
      --self->running;
      self->idle_cv.notify_all();
    }
    --self->threads;
    self->idle_cv.notify_all();
  }

  bool IdleLocked() const { return queue.empty() && running == 0; }
};

BoundedTasks::BoundedTasks(Options options) : state_(std::make_shared<State>(std::move(options))) {}

BoundedTasks::~BoundedTasks() { Shutdown(std::chrono::nanoseconds::zero()); }

bool BoundedTasks::TrySubmit(std::string name, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->stopping || state_->queue.size() >= state_->max_queue) {
    lock.unlock();
    fn = nullptr;  // destroyed here, outside the lock
    return false;
  }
  state_->queue.push_back(State::Item{std::move(name), std::move(fn)});
  // A thread of its own when every thread is busy and the bound allows one more.
  if (state_->waiting == 0 && state_->threads < state_->max_threads) {
    try {
      std::thread([self = state_] { State::Loop(self); }).detach();
      ++state_->threads;
    } catch (const std::system_error& e) {
      // The task waits for a thread that exists; with none at all it cannot run.
      if (state_->threads == 0) {
        State::Item item = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        state_->Report(item.name, fmt::format("cannot start a thread: {}", e.what()));
        return false;
      }
    }
  }
  state_->work_cv.notify_one();
  return true;
}

bool BoundedTasks::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle_cv.wait_for(lock, timeout, [this] { return state_->IdleLocked(); });
}

bool BoundedTasks::Shutdown(std::chrono::nanoseconds wait) {
  std::deque<State::Item> dropped;
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work_cv.notify_all();
    state_->idle_cv.notify_all();
    idle = state_->idle_cv.wait_for(lock, wait, [this] { return state_->running == 0; });
  }
  dropped.clear();  // the dropped tasks' captures die outside the lock
  return idle;
}

BoundedTasks::Stats BoundedTasks::GetStats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Stats{state_->queue.size(), state_->running, state_->threads, state_->stopping};
}

}  // namespace base
