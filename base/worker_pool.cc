#include "base/worker_pool.h"

#include <system_error>

namespace base {

namespace {

// Tells the core that this is a polling loop (saves power, yields to a sibling hyperthread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(Options opts)
    : opts_([&] {
        if (opts.max_threads == 0) opts.max_threads = 1;
        if (opts.warm_threads > opts.max_threads) opts.warm_threads = opts.max_threads;
        if (opts.idle_spin.count() < 0) opts.idle_spin = std::chrono::microseconds(0);
        return opts;
      }()) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < opts_.warm_threads; ++i) {
    if (!SpawnLocked()) break;
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::SpawnLocked() {
  Worker* w = free_slots_;
  if (w != nullptr) {
    free_slots_ = w->next_free;
    w->next_free = nullptr;
  } else {
    w = &slots_.emplace_back();
  }
  auto it = running_.emplace(running_.end());
  try {
    *it = std::thread([this, it, w] { Loop(it, w); });
  } catch (const std::system_error&) {
    // Out of threads: the caller falls back on the threads it already has.
    running_.erase(it);
    w->next_free = free_slots_;
    free_slots_ = w;
    return false;
  }
  ++threads_;
  ++starting_;
  return true;
}

void WorkerPool::PushIdleLocked(Worker* w) {
  w->up = nullptr;
  w->down = idle_top_;
  if (idle_top_ != nullptr) idle_top_->up = w;
  idle_top_ = w;
  w->idle = true;
  ++idle_;
}

void WorkerPool::RemoveIdleLocked(Worker* w) {
  if (w->up != nullptr) {
    w->up->down = w->down;
  } else {
    idle_top_ = w->down;
  }
  if (w->down != nullptr) w->down->up = w->up;
  w->up = w->down = nullptr;
  w->idle = false;
  --idle_;
}

bool WorkerPool::Submit(Task* task) {
  Worker* wake = nullptr;
  bool have_retired = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    if (idle_top_ != nullptr) {
      // Straight to the most recently idled thread; only a parked one needs a wake-up, one
      // that is still polling picks the task up by itself.
      Worker* w = idle_top_;
      RemoveIdleLocked(w);
      w->handoff.store(task, std::memory_order_release);
      if (w->parked) {
        w->parked = false;
        wake = w;
      }
    } else {
      // The queue only fills while no thread is idle. Every queued task needs a thread that is
      // about to look for work; start one more when the queue would outnumber them.
      if (queued_ + 1 > starting_ && threads_ < opts_.max_threads) {
        if (!SpawnLocked() && threads_ == 0) return false;
      }
      task->next_ = nullptr;
      if (tail_ != nullptr) {
        tail_->next_ = task;
      } else {
        head_ = task;
      }
      tail_ = task;
      ++queued_;
    }
    have_retired = !retired_.empty();
  }
  // Notified outside mu_ so that the woken thread does not block on it at once; the slot
  // outlives its thread, so a late notify is at worst a spurious wake of the slot's next owner.
  if (wake != nullptr) wake->cv.notify_one();
  if (have_retired) JoinRetired();
  return true;
}

WorkerPool::Task* WorkerPool::WaitForWork(std::unique_lock<std::mutex>& lk, Worker* w,
                                          bool* retire) {
  *retire = false;
  if (opts_.idle_spin.count() > 0) {
    lk.unlock();
    const auto spin_end = std::chrono::steady_clock::now() + opts_.idle_spin;
    for (unsigned i = 1;; ++i) {
      if (w->handoff.load(std::memory_order_acquire) != nullptr) break;
      if (stop_polling_.load(std::memory_order_relaxed)) break;
      // The clock is read only every few rounds: polling the hand-off is the cheap part.
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
      CpuRelax();
    }
    lk.lock();
  }
  const auto deadline = std::chrono::steady_clock::now() + opts_.idle_timeout;
  for (;;) {
    // The submitter that set the hand-off has already taken this thread off the idle stack.
    if (Task* task = w->handoff.load(std::memory_order_acquire); task != nullptr) {
      w->handoff.store(nullptr, std::memory_order_relaxed);
      return task;
    }
    if (stopping_) {
      RemoveIdleLocked(w);
      return nullptr;
    }
    w->parked = true;
    bool timed_out = false;
    if (threads_ > opts_.warm_threads) {
      timed_out = w->cv.wait_until(lk, deadline) == std::cv_status::timeout;
    } else {
      w->cv.wait(lk);
    }
    w->parked = false;
    if (timed_out && w->handoff.load(std::memory_order_acquire) == nullptr && !stopping_ &&
        threads_ > opts_.warm_threads) {
      RemoveIdleLocked(w);
      *retire = true;
      return nullptr;
    }
  }
}

void WorkerPool::Loop(ThreadList::iterator self, Worker* w) {
  std::unique_lock<std::mutex> lk(mu_);
  --starting_;
  for (;;) {
    // Queued work first: a thread that has just finished a task takes the next one instead of
    // parking and leaving it to another thread.
    if (head_ != nullptr) {
      Task* task = head_;
      head_ = task->next_;
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
      lk.unlock();
      task->Run();  // may delete the task
      lk.lock();
      continue;
    }
    if (stopping_) break;
    PushIdleLocked(w);
    bool retire = false;
    if (Task* task = WaitForWork(lk, w, &retire); task != nullptr) {
      lk.unlock();
      task->Run();
      lk.lock();
      continue;
    }
    if (retire) break;
  }
  --threads_;
  w->next_free = free_slots_;
  free_slots_ = w;
  // The threads that left before this one have released everything of the pool's; joining
  // them here frees their stacks now rather than at the next Submit, which may be long in
  // coming after a burst.
  ThreadList earlier;
  earlier.swap(retired_);
  // Hand our own handle over for joining by another thread.
  retired_.splice(retired_.end(), running_, self);
  if (threads_ == 0) stopped_cv_.notify_all();
  lk.unlock();
  for (std::thread& t : earlier) t.join();
}

void WorkerPool::JoinRetired() {
  ThreadList done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done.swap(retired_);
  }
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Stop() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    stop_polling_.store(true, std::memory_order_relaxed);
    // Idle threads leave; polling ones see stopping_ when they take mu_ to park.
    for (Worker* w = idle_top_; w != nullptr; w = w->down) {
      if (w->parked) w->cv.notify_one();
    }
    stopped_cv_.wait(lk, [this] { return threads_ == 0; });
  }
  JoinRetired();
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard<std::mutex> g(mu_);
  return Stats{threads_, idle_, queued_};
}

}  // namespace base
