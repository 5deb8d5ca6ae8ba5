// Per-call reactors shared by the service adapters: the call's Context, unary calls, and
// server-streaming calls whose messages a handler produces on a worker thread. Internal to the
// adapters.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "sdk/backend/crash_recovery.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/server_metrics.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend::internal {

// What every call of one adapter shares. Lives as long as the adapter, which outlives its calls.
struct AdapterEnv {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<base::WorkerPool> pool;
  log::Logger logger;
  size_t max_pending_bytes;
  InlineCalls inline_calls;
};

AdapterEnv MakeEnv(std::shared_ptr<Handler> handler, AdapterOptions opts);

// The answer when the pool no longer takes work (the server is going down).
grpc::Status StoppingStatus();

// The failure of a send on a stream that the caller has left (cancelled, or a write failed).
const base::Error& StreamClosed();

// The cancellation of one call, created with the reactor so that OnCancel always has something
// to cancel, and the Context built from it on the worker thread.
class CallContext {
 public:
  CallContext() : root_(base::Context::Background().WithCancel(&cancel_)) {}
  void Cancel() const { cancel_(); }
  // The root plus the call's deadline and its incoming metadata.
  base::Context Build(grpc::CallbackServerContext* sc) const;

 private:
  base::CancelFunc cancel_;
  base::Context root_;
};

// The server metrics of one call of a method that the adapters count themselves.
class CountedCall {
 public:
  explicit CountedCall(ServerMethodMetrics metrics)
      : metrics_(metrics), start_(std::chrono::steady_clock::now()) {
    metrics_.Started();
  }
  void Sent() const { metrics_.Sent(); }
  void Handled(const grpc::Status& status) const {
    metrics_.Handled(static_cast<int>(status.error_code()), start_);
  }

 private:
  const ServerMethodMetrics metrics_;
  const std::chrono::steady_clock::time_point start_;
};

// Ends a unary call with `status`, counting its answer (sent only when the status is OK).
inline void FinishUnary(grpc::ServerUnaryReactor* reactor, const CountedCall& counted,
                        grpc::Status status) {
  if (status.ok()) counted.Sent();
  counted.Handled(status);
  reactor->Finish(std::move(status));  // the reactor may be gone once this returns
}

// A unary call: `fn(ctx)` (returning base::Error) runs on the pool and fills the response;
// its error ends the call.
template <class Fn>
class UnaryCall final : public grpc::ServerUnaryReactor, public base::WorkerPool::Task {
 public:
  UnaryCall(grpc::CallbackServerContext* sc, const AdapterEnv& env, ServerMethodMetrics metrics,
            Fn fn)
      : sc_(sc), env_(env), counted_(metrics), fn_(std::move(fn)) {}

  // Runs `fn` on the pool.
  grpc::ServerUnaryReactor* Start() {
    if (!env_.pool->Submit(this)) FinishUnary(this, counted_, StoppingStatus());
    return this;
  }

  void Run() override {
    grpc::Status status;
    {
      base::Context ctx = call_.Build(sc_);
      status = ToGrpcStatus(RecoverPanic(env_.logger, [&]() -> base::Error { return fn_(ctx); }));
    }
    FinishUnary(this, counted_, std::move(status));  // the reactor may be gone after this
  }

  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const sc_;
  const AdapterEnv& env_;
  const CountedCall counted_;
  Fn fn_;
  CallContext call_;
};

// Runs `fn` for a unary call: on the pool, or right here when `run_here` (answers that cannot
// block). An answer given here ends the call through the library's own reactor, whose end
// needs no hop to gRPC's executor thread; nothing can cancel it while `fn` runs.
template <class Fn>
grpc::ServerUnaryReactor* StartUnary(grpc::CallbackServerContext* sc, const AdapterEnv& env,
                                     ServerMethodMetrics metrics, Fn fn, bool run_here = false) {
  if (!run_here) return (new UnaryCall<Fn>(sc, env, metrics, std::move(fn)))->Start();
  const CountedCall counted(metrics);
  grpc::Status status;
  {
    const CallContext call;
    base::Context ctx = call.Build(sc);
    status = ToGrpcStatus(RecoverPanic(env.logger, [&]() -> base::Error { return fn(ctx); }));
  }
  grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
  FinishUnary(reactor, counted, std::move(status));
  return reactor;
}

// A server-streaming call. `Invoke` runs the handler on the pool; every message it passes to
// `Enqueue` is written in order, one write at a time, from gRPC's reactions. The latest message
// is held back until the next one arrives or the handler returns, so that the common
// one-message answer goes out together with the status in a single StartWriteAndFinish.
// `Enqueue` waits while more than `max_pending_bytes` of earlier messages are unwritten.
template <class Msg>
class WriteCall : public grpc::ServerWriteReactor<Msg>, public base::WorkerPool::Task {
 public:
  WriteCall(grpc::CallbackServerContext* sc, const AdapterEnv& env, ServerMethodMetrics metrics)
      : sc_(sc), env_(env), counted_(metrics) {}

  // Runs the handler on the pool, or on this thread when `run_here` (answers that cannot block).
  grpc::ServerWriteReactor<Msg>* Start(bool run_here) {
    if (run_here) {
      Run();
    } else if (!env_.pool->Submit(this)) {
      HandlerDone(StoppingStatus());
    }
    return this;
  }

  void Run() override {
    grpc::Status status;
    {
      base::Context ctx = call_.Build(sc_);
      status = ToGrpcStatus(RecoverPanic(env_.logger, [&] { return Invoke(ctx); }));
    }
    HandlerDone(std::move(status));  // the reactor may be gone once this returns
  }

 protected:
  const AdapterEnv& env() const { return env_; }

  // Calls the handler; runs once, on the pool (or inline, see Start).
  virtual base::Error Invoke(const base::Context& ctx) = 0;

  // Queues one message for writing; called by the handler's sender while Invoke runs.
  base::Error Enqueue(Msg msg) {
    const size_t bytes = msg.ByteSizeLong();
    // The library cannot serialise a message beyond this size (and would abort on it).
    if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return base::Errorf(base::Code::kResourceExhausted,
                          "response message of {} bytes is too large to send", bytes);
    }
    Action action;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (broken_) return StreamClosed();
      if (held_) ready_.push_back(std::move(*held_));
      held_.emplace(Pending{std::move(msg), bytes});
      pending_bytes_ += bytes;
      action = NextActionLocked();
    }
    Perform(action);
    std::unique_lock<std::mutex> lk(mu_);
    if (!broken_ && UnwrittenBeforeHeldLocked() > env_.max_pending_bytes) {
      ++waiting_senders_;
      space_cv_.wait(
          lk, [&] { return broken_ || UnwrittenBeforeHeldLocked() <= env_.max_pending_bytes; });
      --waiting_senders_;
    }
    return broken_ ? StreamClosed() : base::Error();
  }

 private:
  struct Pending {
    Msg msg;
    size_t bytes;
  };
  enum class Action { kNone, kWrite, kWriteAndFinish, kFinish };

  void OnWriteDone(bool ok) override {
    Action action;
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      writing_ = false;
      pending_bytes_ -= in_flight_bytes_;
      in_flight_bytes_ = 0;
      if (!ok) BreakLocked();
      wake = waiting_senders_ > 0;
      action = NextActionLocked();
    }
    if (wake) space_cv_.notify_all();
    Perform(action);
  }

  void OnCancel() override {
    call_.Cancel();
    Action action;
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      BreakLocked();
      wake = waiting_senders_ > 0;
      action = NextActionLocked();
    }
    if (wake) space_cv_.notify_all();
    Perform(action);
  }

  void OnDone() override { delete this; }

  void HandlerDone(grpc::Status status) {
    Action action;
    {
      std::lock_guard<std::mutex> g(mu_);
      handler_done_ = true;
      status_ = std::move(status);
      action = NextActionLocked();
    }
    Perform(action);
  }

  // Bytes of messages queued before the held one (the held one waits for its successor, so
  // waiting for it to drain would never end).
  size_t UnwrittenBeforeHeldLocked() const { return pending_bytes_ - (held_ ? held_->bytes : 0); }

  // The caller is gone: nothing more will be written; what is queued is dropped.
  void BreakLocked() {
    broken_ = true;
    ready_.clear();
    held_.reset();
    pending_bytes_ = in_flight_bytes_;
  }

  // Decides the next operation on the stream; at most one write is outstanding, and the call
  // is finished exactly once, after the handler has returned and the queue has drained.
  Action NextActionLocked() {
    if (writing_ || finished_) return Action::kNone;
    if (!ready_.empty()) {
      TakeLocked(ready_.front());
      ready_.pop_front();
      return Action::kWrite;
    }
    if (!handler_done_) return Action::kNone;
    finished_ = true;
    if (held_) {
      TakeLocked(*held_);
      held_.reset();
      return Action::kWriteAndFinish;
    }
    return Action::kFinish;
  }

  void TakeLocked(Pending& p) {
    in_flight_ = std::move(p.msg);
    in_flight_bytes_ = p.bytes;
    writing_ = true;
  }

  // Runs outside mu_. After a finishing action the reactor may be deleted at any moment.
  void Perform(Action action) {
    switch (action) {
      case Action::kNone:
        return;
      case Action::kWrite:
        counted_.Sent();
        this->StartWrite(&in_flight_);
        return;
      case Action::kWriteAndFinish:
        counted_.Sent();
        counted_.Handled(status_);
        this->StartWriteAndFinish(&in_flight_, grpc::WriteOptions(), status_);
        return;
      case Action::kFinish:
        counted_.Handled(status_);
        this->Finish(status_);
        return;
    }
  }

  grpc::CallbackServerContext* const sc_;
  const AdapterEnv& env_;
  const CountedCall counted_;
  CallContext call_;

  std::mutex mu_;
  std::condition_variable space_cv_;  // pending bytes fell or the stream broke; waits on mu_
  std::list<Pending> ready_;          // guarded by mu_: released for writing, in order
  std::optional<Pending> held_;       // guarded by mu_: the latest message, held back
  size_t pending_bytes_ = 0;          // guarded by mu_: in flight + ready + held
  size_t in_flight_bytes_ = 0;        // guarded by mu_
  size_t waiting_senders_ = 0;        // guarded by mu_
  bool writing_ = false;              // guarded by mu_: a write is outstanding
  bool handler_done_ = false;         // guarded by mu_
  bool finished_ = false;             // guarded by mu_: Finish or StartWriteAndFinish issued
  bool broken_ = false;               // guarded by mu_: cancelled or a write failed
  // Written only by the thread that holds the single outstanding write (writing_) or issues the
  // finish; gRPC reads it until the write completes.
  Msg in_flight_;
  grpc::Status status_;  // set under mu_ before finished_; read by Perform afterwards
};

// A server stream of packets (RunStream, QueryChunkedData): each packet the handler sends becomes
// one message built by `Fill(msg, data)`.
template <class Msg, class WireReq, void (*Fill)(Msg&, const std::string&)>
class PacketCall final : public WriteCall<Msg>, public PacketSender {
 public:
  using Invoker = base::Error (*)(Handler& handler, const base::Context& ctx, const WireReq& req,
                                  PacketSender& sender);

  PacketCall(grpc::CallbackServerContext* sc, const AdapterEnv& env, ServerMethodMetrics metrics,
             const WireReq* req, Invoker invoke)
      : WriteCall<Msg>(sc, env, metrics), req_(req), invoke_(invoke) {}

  base::Error Send(const std::string& data) override {
    Msg msg;
    Fill(msg, data);
    return this->Enqueue(std::move(msg));
  }

 private:
  base::Error Invoke(const base::Context& ctx) override {
    if (this->env().handler == nullptr) return Unimplemented();
    return invoke_(*this->env().handler, ctx, *req_, *this);
  }

  const WireReq* const req_;  // owned by gRPC until the call finishes
  const Invoker invoke_;
};

}  // namespace sdk::backend::internal
