// File: worker_pool.h
//
// `WorkerPool` runs work that may block (a handler waiting on outbound HTTP) on threads of our
// own, so that it never occupies a library's callback threads. The pool keeps a few warm
// threads and starts another whenever a task arrives while no thread is idle, up to a maximum:
// below that maximum a task never waits behind tasks that are blocked. Threads above the warm
// count retire after staying idle for a while.
//
// Hand-off is cheap: idle threads form a LIFO stack and each waits on its own condition
// variable, so a task goes straight to the most recently idled (cache-hot) thread and wakes
// that one thread only. A thread that becomes idle first polls for a hand-off for a short
// while (`idle_spin`) before it parks, so back-to-back tasks find it awake and need no wake-up
// at all. A thread that finishes a task takes the next queued one before going idle, and the
// threads at the bottom of the stack are the ones that stay idle long enough to retire, which
// keeps the pool small under steady load.
//
//   base::WorkerPool pool({.warm_threads = 2, .max_threads = 256});
//
//   // Intrusive tasks cost the pool no allocation: the caller owns the object (it may delete
//   // itself at the end of Run).
//   struct Job final : base::WorkerPool::Task {
//     void Run() override { ...; delete this; }
//   };
//   pool.Submit(new Job);
//
//   pool.Post([] { ... });  // convenience form: one allocation for the callable
//   pool.Stop();            // runs what is queued, then joins every thread
//
// The pool catches nothing: a task that throws ends the process, so callers that run foreign
// code catch around it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

class WorkerPool {
 public:
  struct Options {
    // Threads started at once and never retired.
    size_t warm_threads = 2;
    // Upper bound on threads; tasks beyond it wait in order for a thread to free up.
    size_t max_threads = 256;
    // How long a thread above the warm count stays idle before it retires.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // How long a thread that has just become idle polls for a hand-off before it parks; zero
    // parks at once.
    std::chrono::microseconds idle_spin = std::chrono::microseconds(0);
  };

  // A unit of work linked into the pool's queue without an allocation. `Run` is called once,
  // on a pool thread; after it returns the pool no longer touches the object.
  class Task {
   public:
    virtual void Run() = 0;

   protected:
    ~Task() = default;

   private:
    friend class WorkerPool;
    Task* next_ = nullptr;  // guarded by the pool's mu_ while queued
  };

  explicit WorkerPool(Options opts);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // Stop()

  // Queues `task` and makes sure a thread will take it. False once the pool is stopping (or no
  // thread could be started at all): the task is then not run and stays the caller's.
  [[nodiscard]] bool Submit(Task* task);

  // Runs `f()` on a pool thread. False when the pool refused it (see Submit).
  template <class F>
  [[nodiscard]] bool Post(F&& f) {
    auto* task = new FunctionTask<std::decay_t<F>>(std::forward<F>(f));
    if (Submit(task)) return true;
    delete task;
    return false;
  }

  // Refuses new tasks, lets the threads run what is queued, and joins them. Must not be called
  // from a task of this pool. Calling it again does nothing.
  void Stop();

  struct Stats {
    size_t threads = 0;  // live threads (starting, idle or busy)
    size_t idle = 0;     // threads waiting for work
    size_t queued = 0;   // tasks not yet taken
  };
  Stats GetStats() const;

 private:
  template <class F>
  struct FunctionTask final : Task {
    explicit FunctionTask(F fn) : f(std::move(fn)) {}
    void Run() override {
      std::unique_ptr<FunctionTask> self(this);
      f();
    }
    F f;
  };

  using ThreadList = std::list<std::thread>;

  // The parking place of one thread. Slots are reused by later threads and freed only with the
  // pool, so a submitter may still notify a slot whose thread has moved on (a spurious wake).
  struct Worker {
    std::condition_variable cv;  // a hand-off or stopping; waits on the pool's mu_
    // The task handed to this thread; set under mu_ by the submitter that popped the thread off
    // the idle stack, read without mu_ while the thread polls, cleared by the thread itself.
    std::atomic<Task*> handoff{nullptr};
    Worker* up = nullptr;         // guarded by mu_: idle stack link toward the top
    Worker* down = nullptr;       // guarded by mu_: idle stack link toward the bottom
    bool idle = false;            // guarded by mu_: on the idle stack
    bool parked = false;          // guarded by mu_: waiting on cv (needs a notify)
    Worker* next_free = nullptr;  // guarded by mu_: free slot list
  };

  // Starts one thread; returns false when the system refuses. Called with mu_ held.
  bool SpawnLocked();
  void Loop(ThreadList::iterator self, Worker* w);
  // Waits (polling, then parked) until `w` gets a hand-off, the pool stops, or an idle thread
  // above the warm count times out. Called with `lk` held and `w` on the idle stack; returns
  // with `lk` held. Returns the handed-off task, or nullptr with `w` off the stack and
  // `*retire` telling whether the thread should leave.
  Task* WaitForWork(std::unique_lock<std::mutex>& lk, Worker* w, bool* retire);
  void PushIdleLocked(Worker* w);
  void RemoveIdleLocked(Worker* w);
  // Joins threads that have retired; called without mu_ held.
  void JoinRetired();

  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;        // tasks queued or stopping; waits on mu_
  std::condition_variable stopped_cv_;     // the last thread left; waits on mu_
  Task* head_ = nullptr;                   // guarded by mu_
  Task* tail_ = nullptr;                   // guarded by mu_
  Worker* idle_top_ = nullptr;             // guarded by mu_: most recently idled thread
  Worker* free_slots_ = nullptr;           // guarded by mu_: slots of threads that have left
  std::list<Worker> slots_;                // guarded by mu_: every slot ever made, stable addresses
  size_t queued_ = 0;                      // guarded by mu_
  size_t threads_ = 0;                     // guarded by mu_
  size_t idle_ = 0;                        // guarded by mu_
  size_t starting_ = 0;                    // guarded by mu_: started, not yet in their loop
  bool stopping_ = false;                  // guarded by mu_
  std::atomic<bool> stop_polling_{false};  // set with stopping_; read by polling threads
  ThreadList running_;                     // guarded by mu_: handles of live threads
  ThreadList retired_;                     // guarded by mu_: threads that have left, not joined
};

}  // namespace base
