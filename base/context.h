// File: context.h
//
// `Context` carries a deadline, a cancellation signal and typed values across API boundaries.
// It is immutable and cheap to copy; every derivation returns a new Context and leaves its
// parent unchanged. A call made on behalf of another chooses explicitly what it inherits:
//
//   CancelFunc cancel;
//   Context call = Context::Background().WithCancel(&cancel);  // cancelled by the gRPC call
//   Context op = call.WithTimeout(std::chrono::seconds(15));   // earlier deadline wins
//   Context detached = op.WithoutCancel().WithTimeout(60s);    // keeps values only
//   if (Error e = op.Err()) { ... }                            // canceled / deadline exceeded
//
// Values are keyed by their type: `ctx.WithValue(TenantID{"t1"})`, `ctx.Value<TenantID>()`.
// Wrap plain types in a small struct so that two users of one type cannot collide.
//
// Deadlines use the monotonic clock. Cancellation callbacks (`OnCancel`) fire only on explicit
// cancellation; waits (`SleepFor`, `Wait`) also end at the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// The errors a Context reports once it has ended. Test with `Is(err, Code::kCanceled)` or
// `Is(err, ContextCanceled())`.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

namespace internal {
class CancelState;

// One link of a context: the parent, and what this link adds. Effective state is copied down,
// so that lookups need no walk.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;    // set on value nodes
  const void* value = nullptr;  // the value of a value node; lives in the node (ValueNode)
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelState> cancel;
};

// A value node: the value is stored in the node, so that adding a value costs one allocation.
template <class T>
struct ValueNode final : ContextNode {
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved from; a copy for some types
  explicit ValueNode(T v) : held(std::move(v)) {}
  const T held;
};

// For tests only: `hook` runs on the cancelling thread just before each cancellation callback,
// once that callback counts as running, so that a test can line up a thread that drops its
// subscription with a run of the callback. Null (the default) turns it off.
using CallbackHook = void (*)();
void SetCancelCallbackHookForTesting(CallbackHook hook);
}  // namespace internal

// Cancels the Context it was made with (and everything derived from it). Safe to call from any
// thread, more than once; later calls do nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a specific cause instead of "context canceled".
  void Cancel(const Error& cause) const;

 private:
  friend class Context;
  std::shared_ptr<internal::CancelState> state_;
};

// Keeps a cancellation callback registered; destroying it unregisters the callback. A callback
// that a cancellation has taken but not started yet is then never run; one that another thread
// is running right now is waited for, so that its captures may die with the subscription.
// Hence never drop a subscription while holding a lock that its callback takes (see Wait).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();
  // As Reset, but returns false, and keeps the subscription, instead of waiting when another
  // thread is running the callback right now.
  bool TryReset();

 private:
  friend class Context;
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: no deadline, never cancelled, no values.
  static Context Background();
  Context();  // same as Background()

  template <class T>
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved from; a copy for some types
  Context WithValue(T value) const {
    auto n = std::make_shared<internal::ValueNode<T>>(std::move(value));
    n->key = &TypeKey<T>::id;
    n->value = &n->held;
    return Linked(std::move(n));
  }
  // The nearest value of type T, or null.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(ValueImpl(&TypeKey<T>::id));
  }

  // The earlier of the current deadline and `deadline` applies.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child that is cancelled by `*cancel` or when this context is cancelled.
  Context WithCancel(CancelFunc* cancel) const;
  // Same values; no deadline and no cancellation from this context.
  Context WithoutCancel() const;

  // Empty while the context is live; ContextCanceled() (or the cancel cause) or
  // ContextDeadlineExceeded() once it has ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<SteadyTime> Deadline() const;
  // Time until the deadline (zero or less once passed); `nanoseconds::max()` without one.
  std::chrono::nanoseconds TimeLeft() const;

  // Runs `f` once when this context is cancelled (not at its deadline). Returns an empty
  // subscription and never runs `f` when the context is already cancelled or can never be.
  Subscription OnCancel(std::function<void()> f) const;

  // Sleeps for `d`; returns false early when the context ends first.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Waits on `cv` (whose mutex `lock` holds) until `pred()` holds, the context ends, or the
  // optional `until` passes. Returns pred(). The mutex may be released and taken again once
  // more before the return when a cancellation is under way, and pred() is then asked again.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
            std::optional<SteadyTime> until = std::nullopt) const {
    std::mutex* mu = lock.mutex();
    // Taking the mutex before notifying means that a waiter between its check of Done() and
    // its wait cannot miss the cancellation.
    Subscription sub = OnCancel([mu, &cv] {
      { std::lock_guard<std::mutex> g(*mu); }
      cv.notify_all();
    });
    bool met = WaitLocked(lock, cv, pred, until);
    // A cancellation may be running the callback above right now, blocked on the mutex this
    // thread holds: drop the subscription with the mutex released then, or neither moves again.
    if (!sub.TryReset()) {
      lock.unlock();
      sub.Reset();
      lock.lock();
      met = pred();
    }
    return met;
  }

 private:
  template <class T>
  struct TypeKey {
    static constexpr char id = 0;
  };
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  // `n` (a new node) linked below this context, inheriting its deadline and cancellation.
  Context Linked(std::shared_ptr<internal::ContextNode> n) const;
  const void* ValueImpl(const void* key) const;

  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred& pred,
                  std::optional<SteadyTime> until) const {
    std::optional<SteadyTime> dl = Deadline();
    if (until && (!dl || *until < *dl)) dl = until;
    while (!pred()) {
      if (Done()) return false;
      if (dl) {
        if (cv.wait_until(lock, *dl) == std::cv_status::timeout) return pred();
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }

  std::shared_ptr<const internal::ContextNode> node_;
};

}  // namespace base
