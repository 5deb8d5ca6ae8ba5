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
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  Error cause() const {
    std::lock_guard<std::mutex> g(mu_);
    return cause_;
  }

  void Cancel(const Error& cause) {
    std::list<Callback> run;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cause_ = cause;
      cancelled_.store(true, std::memory_order_release);
      run.swap(callbacks_);
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    for (auto& cb : run) cb.fn();
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
    }
    done_cv_.notify_all();
  }

  // Registers `fn`; id 0 when already cancelled (fn is not kept).
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return 0;
    uint64_t id = ++next_id_;
    callbacks_.push_back(Callback{id, std::move(fn)});
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->id == id) {
        callbacks_.erase(it);
        return;
      }
    }
    // Not registered any more: a cancellation may be running it right now. Wait for the run
    // to end unless this thread is the one running it.
    if (running_ && runner_ != std::this_thread::get_id()) {
      done_cv_.wait(lk, [this] { return !running_; });
    }
  }

  // The subscription on the parent's state that cancels this one; dropped with this state.
  Subscription parent_sub;

 private:
  struct Callback {
    uint64_t id;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::atomic<bool> cancelled_{false};
  Error cause_;                    // guarded by mu_
  std::list<Callback> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 0;           // guarded by mu_
  bool running_ = false;           // guarded by mu_
  std::thread::id runner_;         // guarded by mu_
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;  // set on value nodes
  std::shared_ptr<const void> value;
  // Effective state at this node, copied down so that lookups need no walk.
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelState> cancel;
};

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
    if (auto s = state_.lock()) s->Remove(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const auto root = std::make_shared<const ContextNode>();
  return Context(root);
}

Context::Context() : Context(Background()) {}

Context Context::WithValueImpl(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->deadline = node_->deadline;
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

const void* Context::ValueImpl(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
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
      std::weak_ptr<CancelState> weak = state;
      uint64_t id = parent->Add([weak, parent_raw = parent.get()] {
        if (auto s = weak.lock()) s->Cancel(parent_raw->cause());
      });
      if (id == 0) {
        state->Cancel(parent->cause());
      } else {
        state->parent_sub.state_ = parent;
        state->parent_sub.id_ = id;
      }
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
