#include "base/context.h"

#include <list>
#include <thread>
#include <vector>

namespace base {

const Error& ContextCanceled() {
  static const Error e = Error::Sentinel("context canceled", Code::kCanceled);
  return e;
}

const Error& ContextDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded", Code::kDeadlineExceeded);
  return e;
}

namespace internal {

// The cancellation signal shared by a Context and the contexts derived from it.
//
// A cancellation runs the callbacks one at a time, outside mu_, in the order they were added.
// Removing a callback never waits for anything but a run of that very callback: one that has
// not started yet is taken out of the run, and one that has already ended is simply gone.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  ~CancelState() {
    // The parent's callback holds only a weak reference to this state, so it cannot reach
    // this state once it is being destroyed: there is nothing to wait for.
    if (auto parent = parent_.lock()) parent->Remove(parent_id_, RemoveMode::kNoWait);
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  Error cause() const {
    std::lock_guard<std::mutex> g(mu_);
    return cause_;
  }

  void Cancel(const Error& cause) {
    std::unique_lock<std::mutex> lk(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cause_ = cause;
    cancelled_.store(true, std::memory_order_release);
    pending_.swap(callbacks_);
    runner_ = std::this_thread::get_id();
    while (!pending_.empty()) {
      Callback cb = std::move(pending_.front());
      pending_.pop_front();
      running_id_ = cb.id;
      lk.unlock();
      if (CallbackHook hook = callback_hook.load(std::memory_order_acquire)) hook();
      cb.fn();
      cb.fn = nullptr;  // its captures end before a remover waiting for this run returns
      lk.lock();
      running_id_ = 0;
      if (removers_ > 0) done_cv_.notify_all();
    }
  }

  // Registers `fn`; id 0 when already cancelled (fn is not kept).
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return 0;
    uint64_t id = ++next_id_;
    callbacks_.push_back(Callback{id, std::move(fn)});
    return id;
  }

  enum class RemoveMode {
    kWait,    // wait for a run of the callback under way on another thread
    kTry,     // fail instead of waiting
    kNoWait,  // neither: the caller knows that the callback touches nothing of its own
  };
  // Unregisters callback `id`. False only in kTry mode, when another thread is running the
  // callback right now (it stays registered for a later Remove then).
  bool Remove(uint64_t id, RemoveMode mode) {
    std::unique_lock<std::mutex> lk(mu_);
    if (Erase(callbacks_, id) || Erase(pending_, id)) return true;
    if (running_id_ != id || runner_ == std::this_thread::get_id()) return true;
    if (mode == RemoveMode::kNoWait) return true;
    if (mode == RemoveMode::kTry) return false;
    ++removers_;
    done_cv_.wait(lk, [&] { return running_id_ != id; });
    --removers_;
    return true;
  }

  // Cancels this state when `parent` is cancelled.
  void Follow(const std::shared_ptr<CancelState>& parent) {
    std::weak_ptr<CancelState> weak = weak_from_this();
    uint64_t id = parent->Add([weak, parent_raw = parent.get()] {
      if (auto s = weak.lock()) s->Cancel(parent_raw->cause());
    });
    if (id == 0) {
      Cancel(parent->cause());
      return;
    }
    parent_ = parent;
    parent_id_ = id;
  }

  static std::atomic<CallbackHook> callback_hook;

 private:
  struct Callback {
    uint64_t id;
    std::function<void()> fn;
  };
  static bool Erase(std::list<Callback>& list, uint64_t id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // a callback run ended; waits on mu_
  std::atomic<bool> cancelled_{false};
  Error cause_;                    // guarded by mu_
  std::list<Callback> callbacks_;  // guarded by mu_: registered, not taken by a cancellation
  std::list<Callback> pending_;    // guarded by mu_: taken by the cancellation, not started yet
  uint64_t next_id_ = 0;           // guarded by mu_
  uint64_t running_id_ = 0;        // guarded by mu_: the callback running now (0: none)
  std::thread::id runner_;         // guarded by mu_: the thread of the cancellation
  int removers_ = 0;               // guarded by mu_: Remove calls waiting on done_cv_
  // The parent's callback that cancels this state; removed when this state goes.
  std::weak_ptr<CancelState> parent_;  // set by Follow, before the context is handed out
  uint64_t parent_id_ = 0;
};

std::atomic<CallbackHook> CancelState::callback_hook{nullptr};

void SetCancelCallbackHookForTesting(CallbackHook hook) {
  CancelState::callback_hook.store(hook, std::memory_order_release);
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ContextCanceled());
}

void CancelFunc::Cancel(const Error& cause) const {
  if (state_) state_->Cancel(cause.ok() ? ContextCanceled() : cause);
}

Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_, CancelState::RemoveMode::kWait);
  }
  id_ = 0;
  state_.reset();
}

bool Subscription::TryReset() {
  if (id_ != 0) {
    if (auto s = state_.lock(); s && !s->Remove(id_, CancelState::RemoveMode::kTry)) return false;
  }
  id_ = 0;
  state_.reset();
  return true;
}

Context Context::Background() {
  static const auto root = std::make_shared<const ContextNode>();
  return Context(root);
}

Context::Context() : Context(Background()) {}

Context Context::Linked(std::shared_ptr<ContextNode> n) const {
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

const void* Context::ValueImpl(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context Context::WithDeadline(SteadyTime deadline) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->deadline = node_->deadline && *node_->deadline < deadline ? node_->deadline : deadline;
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  auto now = std::chrono::steady_clock::now();
  // Saturate instead of overflowing for "practically forever" timeouts.
  if (timeout > SteadyTime::max() - now) return WithDeadline(SteadyTime::max());
  return WithDeadline(now + timeout);
}

Context Context::WithCancel(CancelFunc* cancel) const {
  auto state = std::make_shared<CancelState>();
  if (const auto& parent = node_->cancel) {
    if (parent->cancelled()) {
      state->Cancel(parent->cause());
    } else {
      state->Follow(parent);
    }
  }
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = state;
  if (cancel) cancel->state_ = state;
  return Context(std::move(n));
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  return Context(std::move(n));
}

Error Context::Err() const {
  if (node_->cancel && node_->cancel->cancelled()) return node_->cancel->cause();
  if (node_->deadline && std::chrono::steady_clock::now() >= *node_->deadline) {
    return ContextDeadlineExceeded();
  }
  return {};
}

std::optional<SteadyTime> Context::Deadline() const { return node_->deadline; }

std::chrono::nanoseconds Context::TimeLeft() const {
  if (!node_->deadline) return std::chrono::nanoseconds::max();
  return *node_->deadline - std::chrono::steady_clock::now();
}

Subscription Context::OnCancel(std::function<void()> f) const {
  Subscription sub;
  if (!node_->cancel) return sub;
  uint64_t id = node_->cancel->Add(std::move(f));
  if (id != 0) {
    sub.state_ = node_->cancel;
    sub.id_ = id;
  }
  return sub;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  auto until = std::chrono::steady_clock::now() + d;
  Wait(
      lk, cv, [] { return false; }, until);
  return !Done() || std::chrono::steady_clock::now() >= until;
}

}  // namespace base
