#include "base/worker_pool.h"

#include <system_error>

namespace base {

WorkerPool::WorkerPool(Options opts)
    : opts_([&] {
        if (opts.max_threads == 0) opts.max_threads = 1;
        if (opts.warm_threads > opts.max_threads) opts.warm_threads = opts.max_threads;
        return opts;
      }()) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < opts_.warm_threads; ++i) {
    if (!SpawnLocked()) break;
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::SpawnLocked() {
  auto it = running_.emplace(running_.end());
  try {
    *it = std::thread([this, it] { Loop(it); });
  } catch (const std::system_error&) {
    // Out of threads: the caller falls back on the threads it already has.
    running_.erase(it);
    return false;
  }
  ++threads_;
  ++starting_;
  return true;
}

bool WorkerPool::Submit(Task* task) {
  bool have_retired = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    // Every queued task needs a thread that is idle or about to look for work; start one more
    // when the queue would outnumber them.
    if (queued_ + 1 > idle_ + starting_ && threads_ < opts_.max_threads) {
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
    have_retired = !retired_.empty();
  }
  work_cv_.notify_one();
  if (have_retired) JoinRetired();
  return true;
}

void WorkerPool::Loop(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lk(mu_);
  --starting_;
  for (;;) {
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
    ++idle_;
    bool timed_out = false;
    if (threads_ > opts_.warm_threads) {
      timed_out = work_cv_.wait_for(lk, opts_.idle_timeout) == std::cv_status::timeout;
    } else {
      work_cv_.wait(lk);
    }
    --idle_;
    if (timed_out && head_ == nullptr && !stopping_ && threads_ > opts_.warm_threads) break;
  }
  --threads_;
  // Hand our own handle over for joining by another thread.
  retired_.splice(retired_.end(), running_, self);
  if (threads_ == 0) stopped_cv_.notify_all();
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
    work_cv_.notify_all();
    stopped_cv_.wait(lk, [this] { return threads_ == 0; });
  }
  JoinRetired();
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard<std::mutex> g(mu_);
  return Stats{threads_, idle_, queued_};
}

}  // namespace base
