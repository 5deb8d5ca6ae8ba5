// The calls shared by the service adapters: the call's Context, unary calls, and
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
#include "sdk/backend/call_queue.h"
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

// The cancellation of one call, created with the call so that its cancellation always has
// something to cancel, and the Context built from it on the thread that runs the handler.
class CallContext {
 public:
  CallContext() : root_(base::Context::Background().WithCancel(&cancel_)) {}
  void Cancel() const { cancel_(); }
  // The root plus the call's deadline and its incoming metadata.
  base::Context Build(const grpc::ServerContext& sc) const;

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

// One method of an adapter, shared by all its calls: where calls are asked for and what they
// run in.
template <class Service, class Requester>
struct MethodEnv {
  Service* service;
  Requester requester;
  const AdapterEnv* env;
  ServerMethodMetrics metrics;
};

// A unary call: `Fn` (base::Error(const Context&, const Req&, Resp*)) fills the response on
// the pool, or on the polling thread when `RunHere` (bool(const Req&)) says the answer cannot
// block. Its error ends the call.
template <class Service, class Req, class Resp, class Fn, class RunHere>
class UnaryCall final : public QueuedUnary<Service, Req, Resp>, public base::WorkerPool::Task {
  using Base = QueuedUnary<Service, Req, Resp>;

 public:
  struct Method {
    MethodEnv<Service, typename Base::Requester> m;
    Fn fn;
    RunHere run_here;
  };

  static void Arm(const Method* method, CallQueue* queue) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i) new UnaryCall(method, queue);
  }

 private:
  UnaryCall(const Method* method, CallQueue* queue) : method_(method) {
    this->Request(method->m.service, method->m.requester, queue);
  }

  void Next() override { new UnaryCall(method_, this->queue()); }

  void OnStart() override {
    counted_.emplace(method_->m.metrics);
    if (method_->run_here(this->request_)) {
      Answer();
      return;
    }
    this->Hold();  // the handler's run
    if (!method_->m.env->pool->Submit(this)) {
      End(StoppingStatus());
      this->Release();
    }
  }

  void Run() override {
    Answer();
    this->Release();  // the handler's run
  }

  void Answer() {
    grpc::Status status;
    {
      base::Context ctx = call_.Build(this->ctx_);
      status = ToGrpcStatus(RecoverPanic(method_->m.env->logger, [&]() -> base::Error {
        return method_->fn(ctx, this->request_, &this->response_);
      }));
    }
    End(status);
  }

  void End(const grpc::Status& status) {
    if (status.ok()) counted_->Sent();
    counted_->Handled(status);
    this->Finish(status);
  }

  void OnCancel() override { call_.Cancel(); }

  const Method* const method_;
  std::optional<CountedCall> counted_;  // from the call's arrival
  CallContext call_;
};

// For methods whose calls all run on the pool: none is answered on the polling thread.
struct OnPool {
  template <class Req>
  bool operator()(const Req&) const {
    return false;
  }
};

// Message sizes and moves for WriteCall: a protobuf message, or the serialized bytes of one (a
// ByteBuffer, which cannot be moved, only swapped).
template <class Msg>
size_t MessageBytes(const Msg& msg) {
  return msg.ByteSizeLong();
}
inline size_t MessageBytes(const grpc::ByteBuffer& msg) { return msg.Length(); }
template <class Msg>
void MoveMessage(Msg& to, Msg& from) {
  to = std::move(from);
}
inline void MoveMessage(grpc::ByteBuffer& to, grpc::ByteBuffer& from) {
  to.Clear();
  to.Swap(&from);
}

// A server-streaming call. `Invoke` runs the handler on the pool (or on the polling thread when
// `RunHere` says the answer cannot block); every message it passes to `Enqueue` is written in
// order, one write at a time. The latest message is held back until the next one arrives or the
// handler returns, so that the common one-message answer goes out together with the status in a
// single StartWriteAndFinish. `Enqueue` waits while more than `max_pending_bytes` of earlier
// messages are unwritten.
template <class Service, class Req, class Msg>
class WriteCall : public QueuedWriter<Service, Req, Msg>, public base::WorkerPool::Task {
  using Base = QueuedWriter<Service, Req, Msg>;

 public:
  using Method = MethodEnv<Service, typename Base::Requester>;

  void Run() override {
    RunHandler();
    this->Release();  // the handler's run
  }

 protected:
  explicit WriteCall(const Method* method) : method_(method) {}

  // Asks for the call on `queue`; the most derived class calls it last in its constructor,
  // since the call may arrive on the polling thread at once.
  void Ask(CallQueue* queue) { this->Request(method_->service, method_->requester, queue); }

  const Method* method() const { return method_; }
  const AdapterEnv& env() const { return *method_->env; }

  // Runs first when the call arrives, on the polling thread.
  virtual void Arrived() {}

  // Whether the arrived call's answer is given on the polling thread.
  virtual bool RunHere() const = 0;

  // Calls the handler; runs once, on the pool or on the polling thread (see RunHere).
  virtual base::Error Invoke(const base::Context& ctx) = 0;

  // Queues one message for writing; called by the handler's sender while Invoke runs.
  base::Error Enqueue(Msg&& msg) {
    const size_t bytes = MessageBytes(msg);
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
      held_.emplace(msg, bytes);
      pending_bytes_ += bytes;
      action = NextActionLocked();
    }
    Perform(action);
    // On a polling thread the writes could never complete while this waits: an answer given
    // there (from memory, and small) never waits.
    if (on_queue_thread_) return base::Error();
    std::unique_lock<std::mutex> lk(mu_);
    if (!broken_ && UnwrittenBeforeHeldLocked() > env().max_pending_bytes) {
      ++waiting_senders_;
      space_cv_.wait(
          lk, [&] { return broken_ || UnwrittenBeforeHeldLocked() <= env().max_pending_bytes; });
      --waiting_senders_;
    }
    return broken_ ? StreamClosed() : base::Error();
  }

 private:
  struct Pending {
    Pending(Msg& m, size_t b) : bytes(b) { MoveMessage(msg, m); }
    Pending(Pending&& other) noexcept : bytes(other.bytes) { MoveMessage(msg, other.msg); }
    Pending& operator=(Pending&&) = delete;
    Msg msg;
    size_t bytes;
  };
  enum class Action { kNone, kWrite, kWriteAndFinish, kFinish };

  void OnStart() override {
    counted_.emplace(method_->metrics);
    Arrived();
    if (RunHere()) {
      on_queue_thread_ = true;
      RunHandler();
      return;
    }
    this->Hold();  // the handler's run
    if (!env().pool->Submit(this)) {
      HandlerDone(StoppingStatus());
      this->Release();
    }
  }

  void RunHandler() {
    grpc::Status status;
    {
      base::Context ctx = call_.Build(this->ctx_);
      status = ToGrpcStatus(RecoverPanic(env().logger, [&] { return Invoke(ctx); }));
    }
    HandlerDone(std::move(status));
  }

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
    MoveMessage(in_flight_, p.msg);
    in_flight_bytes_ = p.bytes;
    writing_ = true;
  }

  // Runs outside mu_. A finishing action is the last thing the handler's side does.
  void Perform(Action action) {
    switch (action) {
      case Action::kNone:
        return;
      case Action::kWrite:
        counted_->Sent();
        this->StartWrite(&in_flight_);
        return;
      case Action::kWriteAndFinish:
        counted_->Sent();
        counted_->Handled(status_);
        this->StartWriteAndFinish(&in_flight_, status_);
        return;
      case Action::kFinish:
        counted_->Handled(status_);
        this->Finish(status_);
        return;
    }
  }

  const Method* const method_;
  std::optional<CountedCall> counted_;  // from the call's arrival
  CallContext call_;
  bool on_queue_thread_ = false;  // the handler runs on the polling thread; set before it runs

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
template <class Service, class Msg, class WireReq, void (*Fill)(Msg&, const std::string&)>
class PacketCall final : public WriteCall<Service, WireReq, Msg>, public PacketSender {
  using Base = WriteCall<Service, WireReq, Msg>;

 public:
  using Invoker = base::Error (*)(Handler& handler, const base::Context& ctx, const WireReq& req,
                                  PacketSender& sender);
  struct Method {
    typename Base::Method m;
    Invoker invoke;
  };

  static void Arm(const Method* method, CallQueue* queue) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i) new PacketCall(method, queue);
  }

  base::Error Send(const std::string& data) override {
    Msg msg;
    Fill(msg, data);
    return this->Enqueue(std::move(msg));
  }

 private:
  PacketCall(const Method* method, CallQueue* queue) : Base(&method->m), packet_method_(method) {
    this->Ask(queue);
  }

  void Next() override { new PacketCall(packet_method_, this->queue()); }
  bool RunHere() const override { return this->env().handler == nullptr; }

  base::Error Invoke(const base::Context& ctx) override {
    if (this->env().handler == nullptr) return Unimplemented();
    return packet_method_->invoke(*this->env().handler, ctx, this->request_, *this);
  }

  const Method* const packet_method_;
};

}  // namespace sdk::backend::internal
