// Serving gRPC calls from one completion queue polled by threads of ours.
//
// Every service of the plugin's server is written against gRPC's completion-queue API: the
// server's one queue is polled by one thread of ours (`CallQueue`), which accepts each call,
// answers the calls that need no waiting right there, and hands the others to the worker pool.
// With no callback service registered, gRPC starts none of its own polling threads, so an
// answer given from memory costs no thread hand-off at all, and one that needs the pool costs
// two. Measured here (bench/floor_*_server.cc), a bare server built this way answers a lone
// call about as fast as one on gRPC's synchronous API or faster, and under load spends about a
// third of the CPU time per call of one on the callback API.
//
// One thread caps throughput at one core, so more threads join the polling while the first is
// busy: every 50 ms the first thread compares its CPU time with the time passed, and while it
// ran for most of that time it wakes one more helper (up to the queue's maximum); a helper that
// has little to do for a while goes back to sleep. A first thread kept waiting
// for a CPU by other work wakes none: a helper would find no CPU either. Every thread that
// polls takes part in the library's polling rotation, which costs each call a thread wake-up
// or two; kept asleep while the load is light, the helpers cost a lone call nothing.
//
// A service implements `QueuedService`: it registers itself on the builder, and once the server
// is built, `Arm` asks for its first calls. Each accepted call asks for the next one at once,
// so that a few calls of every method are always waiting for the host.
//
// The call types below mirror the reactor style: operations are started from any thread (at
// most one write outstanding at a time), and their completions come back as the virtual
// reactions, on a thread polling the queue. Reactions of one call may run at the same time on
// different polling threads (the call's end, say, beside its arrival or a write's completion),
// so whatever they share is guarded. A call deletes itself once the call is over and every
// operation it started has completed.
#pragma once

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace sdk::backend {

// An event on the completion queue; `ok` is the queue's verdict on the operation.
class QueueTag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

class CallQueue;

// A service whose calls arrive on the call queue.
class QueuedService {
 public:
  virtual ~QueuedService() = default;
  // Registers the service's methods on `builder` (before the server is built).
  virtual void Register(grpc::ServerBuilder& builder) = 0;
  // Asks for the first calls of every method on `queue` (after the server is built).
  virtual void Arm(CallQueue* queue) = 0;
};

// The server's completion queue and the threads that poll it.
//
//   CallQueue queue(builder, {.max_threads = 4});  // before BuildAndStart
//   auto server = builder.BuildAndStart();
//   queue.Start({&a, &b});               // arms the services, starts the first thread
//   ...
//   server->Shutdown(deadline); server->Wait();
//   queue.Stop();                        // drains the queue, joins the threads
//   server.reset();                      // only now: the queue holds requests of the server
struct CallQueueOptions {
  // Threads that may poll the queue at once: the first, and helpers woken while it is busy.
  size_t max_threads = 1;
  // Threads that poll whatever the load (at least 1, at most max_threads).
  size_t min_threads = 1;
  // The first thread wakes a helper while its CPU time over 50 ms exceeds this share of it.
  double busy_share = 0.9;
};

class CallQueue {
 public:
  using Options = CallQueueOptions;

  explicit CallQueue(grpc::ServerBuilder& builder, Options options = {});
  ~CallQueue();  // Stop()
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  void Start(const std::vector<QueuedService*>& services);
  // Call after the server has shut down (which cancels every call still running): waits until
  // every accepted call is over and deleted, then shuts the queue down and joins its threads.
  // No operation may start on a queue that is shut down, and the library starts one of its own
  // when an interceptor has seen a call's last event.
  void Stop();

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }

  // Kept by the calls: from a call's arrival until it is deleted.
  void CallStarted();
  void CallEnded();

  // Calls accepted and not yet over, and threads polling now (snapshots, for tests and
  // diagnostics).
  size_t LiveCalls() const;
  size_t PollingThreads() const;

 private:
  void RunFirst();
  void RunHelper();
  void WantHelper();

  const Options options_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::vector<std::thread> threads_;  // the first, then the helpers
  bool started_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // live_ fell to zero; waits on mu_
  size_t live_ = 0;               // guarded by mu_

  mutable std::mutex helpers_mu_;
  std::condition_variable helpers_cv_;  // wanted_ rose or stopping_; waits on helpers_mu_
  size_t wanted_ = 0;                   // guarded by helpers_mu_: helpers that should poll
  size_t active_ = 0;                   // guarded by helpers_mu_: helpers polling
  bool stopping_ = false;               // guarded by helpers_mu_
};

// The default number of polling threads on a machine with that many CPUs or more. Measured
// with the host's one connection (docs/PERFORMANCE.md), a second thread never raised the calls
// per second by more than the noise and doubled the CPU time per call: the calls of one
// connection pass through the library's per-connection lock whatever thread polls.
inline constexpr size_t kDefaultCallThreads = 1;
// Upper bound of the number that the setting may ask for.
inline constexpr size_t kMaxCallThreads = 64;

// The most threads that poll the call queue: `setting` (the environment variable
// STRIDEWELL_CALL_THREADS) as a decimal integer from 1 to kMaxCallThreads when it is set and
// not empty; otherwise kDefaultCallThreads, bounded by `usable_cpus` (the CPUs the process may
// run on) and at least 1. Anything else is an error that names the variable.
base::Result<size_t> CallThreadCount(const std::optional<std::string>& setting, size_t usable_cpus);

// How many calls of each method wait for the host at any time.
inline constexpr int kWaitingCallsPerMethod = 8;

namespace internal {

// Where a call's request message is parsed. The host's requests carry a plugin context of a few
// dozen strings and map entries; parsed onto an arena they cost one or two blocks instead of an
// allocation for every field and entry, and all of it is freed at once with the call. Long
// strings keep their own heap buffers, so moving them out of the message still takes them over.
class RequestArena {
 public:
  RequestArena() : arena_(Options()) {}
  template <class Msg>
  Msg& Create() {
    return *google::protobuf::Arena::CreateMessage<Msg>(&arena_);
  }

 private:
  // A host-like CallResource request takes about this much of an arena.
  static constexpr size_t kFirstBlockBytes = 4096;
  static google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions o;
    o.start_block_size = kFirstBlockBytes;
    return o;
  }
  google::protobuf::Arena arena_;
};

// Where a call keeps its request: a protobuf message on the call's arena (see RequestArena), or
// anything else (the raw bytes of a method served raw) as a plain member.
template <class Req, bool = std::is_base_of_v<google::protobuf::MessageLite, Req>>
struct RequestSlot {
  RequestArena arena;
  Req& value = arena.Create<Req>();
};
template <class Req>
struct RequestSlot<Req, false> {
  Req value;
};

template <class T, void (T::*Fn)(bool)>
class MemberTag final : public QueueTag {
 public:
  explicit MemberTag(T* self) : self_(self) {}
  void Proceed(bool ok) override { (self_->*Fn)(ok); }

 private:
  T* const self_;
};

// What every queued call shares: its server context, the count of its outstanding operations,
// and the notice that the call is over (finished or cancelled).
class QueuedCallBase {
 public:
  virtual ~QueuedCallBase() = default;

 protected:
  QueuedCallBase() { ctx_.AsyncNotifyWhenDone(&done_tag_); }

  // The call is being asked for on `queue`; the request's tag, for the library.
  QueueTag* Asked(CallQueue* queue) {
    queue_ = queue;
    // The request, and the call's end: once the call has arrived, the notice of its end may
    // come on another thread before the arrival's reaction is over.
    refs_.store(2, std::memory_order_relaxed);
    return &request_tag_;
  }
  // The tag of the operation that ends the call.
  QueueTag* finish_tag() { return &finish_tag_; }
  // The queue the call was asked for on (where `Next` asks for the following one).
  CallQueue* queue() const { return queue_; }

  // The call arrived: asks for the next one of its method on the queue.
  virtual void Next() = 0;
  // Then this runs, on the polling thread that took the arrival.
  virtual void OnStart() = 0;

  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CallQueue* const queue = queue_;
    const bool accepted = accepted_;
    OnDone();  // deletes the call
    if (accepted) queue->CallEnded();
  }

  // The caller went away (or the server is stopping) before the call finished. Runs on a
  // polling thread, at most once, never after OnDone, and maybe while OnStart still runs.
  virtual void OnCancel() {}
  // Every operation is complete and the call is over.
  virtual void OnDone() { delete this; }

  grpc::ServerContext ctx_;

 private:
  void Arrived(bool ok) {
    if (ok) {
      Next();
      accepted_ = true;
      queue_->CallStarted();
      OnStart();
    } else {
      Release();  // the end: a call that never arrived is never announced as over
    }
    Release();  // the request
  }
  void Finished(bool /*ok*/) { Release(); }
  void CallOver(bool /*ok*/) {
    if (ctx_.IsCancelled()) OnCancel();
    Release();
  }

  std::atomic<int> refs_{0};
  CallQueue* queue_ = nullptr;  // set before the call is asked for
  bool accepted_ = false;       // set when the call arrives, before the end can release it
  MemberTag<QueuedCallBase, &QueuedCallBase::Arrived> request_tag_{this};
  MemberTag<QueuedCallBase, &QueuedCallBase::Finished> finish_tag_{this};
  MemberTag<QueuedCallBase, &QueuedCallBase::CallOver> done_tag_{this};
};

}  // namespace internal

// A unary call. `Service::Request<Method>` accepts it; `OnStart` runs on a polling thread when
// it arrives, and the call ends with exactly one `Finish`.
template <class Service, class Req, class Resp>
class QueuedUnary : public internal::QueuedCallBase {
 public:
  using Requester = void (Service::*)(grpc::ServerContext*, Req*,
                                      grpc::ServerAsyncResponseWriter<Resp>*,
                                      grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

 protected:
  // Asks for one call.
  void Request(Service* service, Requester requester, CallQueue* queue) {
    (service->*requester)(&ctx_, &request_, &responder_, queue->cq(), queue->cq(), Asked(queue));
  }

  // From any thread, once.
  void Finish(const grpc::Status& status) {
    Hold();
    if (status.ok()) {
      responder_.Finish(response_, status, finish_tag());
    } else {
      responder_.FinishWithError(status, finish_tag());
    }
  }

  // Parsed on the call's arena: see RequestArena.
  internal::RequestArena arena_;
  Req& request_ = arena_.Create<Req>();
  Resp response_;

 private:
  grpc::ServerAsyncResponseWriter<Resp> responder_{&ctx_};
};

// A server-streaming call: writes one at a time (`StartWrite`, then wait for `OnWriteDone`),
// ended by `Finish` or `StartWriteAndFinish`.
template <class Service, class Req, class Msg>
class QueuedWriter : public internal::QueuedCallBase {
 public:
  using Requester = void (Service::*)(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*,
                                      grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

 protected:
  void Request(Service* service, Requester requester, CallQueue* queue) {
    (service->*requester)(&ctx_, &request_, &writer_, queue->cq(), queue->cq(), Asked(queue));
  }
  virtual void OnWriteDone(bool /*ok*/) {}

  // `msg` must stay untouched until the write completes.
  void StartWrite(const Msg* msg) {
    Hold();
    writer_.Write(*msg, &write_tag_);
  }
  void StartWriteAndFinish(const Msg* msg, const grpc::Status& status) {
    Hold();
    writer_.WriteAndFinish(*msg, grpc::WriteOptions(), status, finish_tag());
  }
  void Finish(const grpc::Status& status) {
    Hold();
    writer_.Finish(status, finish_tag());
  }

 private:
  internal::RequestSlot<Req> request_slot_;

 protected:
  Req& request_ = request_slot_.value;

 private:
  void Written(bool ok) {
    OnWriteDone(ok);
    Release();
  }
  grpc::ServerAsyncWriter<Msg> writer_{&ctx_};
  internal::MemberTag<QueuedWriter, &QueuedWriter::Written> write_tag_{this};
};

// A bidirectional stream that this program only reads: `StartRead`, then `OnReadDone`; ended by
// `Finish`.
template <class Service, class In, class Out>
class QueuedReader : public internal::QueuedCallBase {
 public:
  using Requester = void (Service::*)(grpc::ServerContext*, grpc::ServerAsyncReaderWriter<Out, In>*,
                                      grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

 protected:
  void Request(Service* service, Requester requester, CallQueue* queue) {
    (service->*requester)(&ctx_, &stream_, queue->cq(), queue->cq(), Asked(queue));
  }
  virtual void OnReadDone(bool ok) = 0;

  void StartRead(In* msg) {
    Hold();
    stream_.Read(msg, &read_tag_);
  }
  void Finish(const grpc::Status& status) {
    Hold();
    stream_.Finish(status, finish_tag());
  }

 private:
  void ReadDone(bool ok) {
    OnReadDone(ok);
    Release();
  }
  grpc::ServerAsyncReaderWriter<Out, In> stream_{&ctx_};
  internal::MemberTag<QueuedReader, &QueuedReader::ReadDone> read_tag_{this};
};

}  // namespace sdk::backend
