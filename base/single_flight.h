// File: single_flight.h
//
// `SingleFlight<K, V>` lets concurrent callers of one key share one computation. The first
// caller (the leader) runs the work on its own thread, under its own Context; callers that
// arrive while it runs wait for its result. A waiter whose own Context ends leaves at once
// with that Context's error while the shared work goes on for the others. Once the work has
// finished, the next call for the key starts a new computation.
//
//   SingleFlight<std::string, Keys> fetches;
//   bool shared = false;
//   Result<Keys> keys = fetches.Do(ctx, url, [&]() -> Result<Keys> { return Fetch(ctx, url); },
//                                  &shared);
//
// An exception that escapes the work reaches the leader; the waiters get an Internal error.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/result.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SingleFlight {
 public:
  // Runs `fn` unless a computation for `key` is under way, then shares its result. `*shared`
  // (when given) tells whether the result came from another caller's computation.
  Result<V> Do(const Context& ctx, const K& key, FunctionRef<Result<V>()> fn,
               bool* shared = nullptr) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
        if (shared) *shared = true;
        // The call's result is written under mu_ too, so one lock guards the wait.
        ++call->waiters;
        bool done = ctx.Wait(lock, call->cv, [&] { return call->result.has_value(); });
        --call->waiters;
        if (!done) {
          // The wait ends early only when the context ended (its deadline, at the latest).
          Error err = ctx.Err();
          return err.ok() ? ContextDeadlineExceeded() : err;
        }
        return *call->result;
      }
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
    }
    if (shared) *shared = false;

    // Publishes the leader's result (or a failure when the work threw) and frees the key.
    struct Publish {
      SingleFlight* self;
      const K& key;
      std::shared_ptr<Call>& call;
      std::optional<Result<V>> result;
      ~Publish() {
        std::lock_guard<std::mutex> g(self->mu_);
        call->result =
            result
                ? std::move(*result)
                : Result<V>(Error::New(Code::kInternal, "single flight: the shared work failed"));
        auto it = self->calls_.find(key);
        if (it != self->calls_.end() && it->second == call) self->calls_.erase(it);
        call->cv.notify_all();
      }
    } publish{this, key, call, std::nullopt};
    publish.result.emplace(fn());
    return *publish.result;
  }

  // Makes the next call for `key` start a new computation even while one is under way; the
  // callers already waiting keep waiting for the old one.
  void Forget(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.erase(key);
  }

  // Computations under way.
  size_t InFlight() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_.size();
  }

  // Callers waiting for the computation under way for `key`.
  int Waiters(const K& key) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::condition_variable cv;       // waits on mu_
    std::optional<Result<V>> result;  // guarded by mu_
    int waiters = 0;                  // guarded by mu_
  };

  mutable std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash, Eq> calls_;  // guarded by mu_
};

}  // namespace base
