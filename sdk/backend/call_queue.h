// Serving gRPC calls from completion queues, each polled by one thread of ours.
//
// Every service of the plugin's server is written against gRPC's completion-queue API: the
// server has a few queues (`CallQueues`), each polled by a single thread (`CallQueue`), which
// accepts each call, answers the calls that need no waiting right there, and hands the others
// to the worker pool. With no callback service registered, gRPC starts none of its own polling
// threads, so an answer given from memory costs no thread hand-off at all, and one that needs
// the pool costs two. Measured here (bench/floor_*_server.cc), a bare server built this way
// answers a lone call about as fast as one on gRPC's synchronous API or faster, and under load
// spends about a third of the CPU time per call of one on the callback API.
//
// Calls are asked for on every queue. The library gives a new call of a connection to that
// connection's own queue while it has a call of the method waiting there, and to the next queue
// that has one otherwise: a lone call stays on one warm thread, and once that thread falls
// behind, calls spill over to the others.
//
// A service implements `QueuedService`: it registers itself on the builder, and once the server
// is built, `Arm` asks for its first calls on each queue. Each accepted call asks for the next
// one on its own queue at once, so that a few calls of every method are always waiting there
// for the host.
//
// The call types below mirror the reactor style: operations are started from any thread (at
// most one write outstanding at a time), and their completions come back as the virtual
// reactions, on the thread of the call's queue. A call deletes itself once the call is over and
// every operation it started has completed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A service whose calls arrive on the call queues.
class QueuedService {
 public:
  virtual ~QueuedService() = default;
  // Registers the service's methods on `builder` (before the server is built).
  virtual void Register(grpc::ServerBuilder& builder) = 0;
  // Asks for the first calls of every method on `queue` (after the server is built).
  virtual void Arm(CallQueue* queue) = 0;
};

// One of the server's completion queues and the thread that polls it; made and run by
// `CallQueues`.
class CallQueue {
 public:
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }

  // Kept by the calls: from a call's arrival until it is deleted.
  void CallStarted();
  void CallEnded();

 private:
  friend class CallQueues;
  explicit CallQueue(std::unique_ptr<grpc::ServerCompletionQueue> cq) : cq_(std::move(cq)) {}
  size_t LiveCalls();
  void WaitIdle();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;  // live_ fell to zero; waits on mu_
  size_t live_ = 0;               // guarded by mu_
};

// The server's completion queues, each with its polling thread.
//
//   CallQueues queues(builder, count);   // before BuildAndStart
//   auto server = builder.BuildAndStart();
//   queues.Start({&a, &b});              // arms the services on every queue, starts the threads
//   ...
//   server->Shutdown(deadline); server->Wait();
//   queues.Stop();                       // drains the queues, joins the threads
//   server.reset();                      // only now: the queues hold requests of the server
class CallQueues {
 public:
  CallQueues(grpc::ServerBuilder& builder, size_t count);
  ~CallQueues();  // Stop()
  CallQueues(const CallQueues&) = delete;
  CallQueues& operator=(const CallQueues&) = delete;

  void Start(const std::vector<QueuedService*>& services);
  // Call after the server has shut down (which cancels every call still running): waits until
  // every call accepted on any queue is over and deleted, then shuts the queues down and joins
  // their threads. No operation may start on a queue that is shut down, and the library starts
  // one of its own when an interceptor has seen a call's last event.
  void Stop();

  size_t size() const { return queues_.size(); }
  // Calls accepted on each queue and not yet over (a snapshot, for tests and diagnostics).
  std::vector<size_t> LiveCalls() const;

 private:
  std::vector<std::unique_ptr<CallQueue>> queues_;
  bool started_ = false;
  bool stopped_ = false;
};

// Upper bound of the default number of call queues, whatever the CPUs.
inline constexpr size_t kMaxDefaultCallQueues = 4;
// Upper bound of the number that the setting may ask for.
inline constexpr size_t kMaxCallQueues = 64;

// The number of call queues: `setting` (the environment variable STRIDEWELL_CALL_QUEUES) as a
// decimal integer from 1 to kMaxCallQueues when it is set and not empty; otherwise
// `usable_cpus` (the CPUs the process may run on), at least 1 and at most
// kMaxDefaultCallQueues. Anything else is an error that names the variable.
base::Result<size_t> CallQueueCount(const std::optional<std::string>& setting, size_t usable_cpus);

// The CPUs this process may run on (its affinity mask); 1 when it cannot be read.
size_t UsableCpus();

// How many calls of each method wait for the host at any time.
inline constexpr int kWaitingCallsPerMethod = 8;

namespace internal {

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
    Hold();  // the request
    return &request_tag_;
  }
  // The tag of the operation that ends the call.
  QueueTag* finish_tag() { return &finish_tag_; }
  // The queue the call was asked for on (where `Next` asks for the following one).
  CallQueue* queue() const { return queue_; }

  // The call arrived: asks for the next one of its method on the queue.
  virtual void Next() = 0;
  // Then this runs, on the queue's thread.
  virtual void OnStart() = 0;

  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CallQueue* const queue = queue_;
    const bool accepted = accepted_;
    OnDone();  // deletes the call
    if (accepted) queue->CallEnded();
  }

  // The caller went away (or the server is stopping) before the call finished. Runs on the
  // queue's thread, at most once, never after OnDone.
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
      Hold();  // the end, announced by the done tag from now on
      OnStart();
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
  bool accepted_ = false;       // set on the queue's thread when the call arrives
  MemberTag<QueuedCallBase, &QueuedCallBase::Arrived> request_tag_{this};
  MemberTag<QueuedCallBase, &QueuedCallBase::Finished> finish_tag_{this};
  MemberTag<QueuedCallBase, &QueuedCallBase::CallOver> done_tag_{this};
};

}  // namespace internal

// A unary call. `Service::Request<Method>` accepts it; `OnStart` runs on the queue's thread
// when it arrives, and the call ends with exactly one `Finish`.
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
  void Finish(grpc::Status status) {
    Hold();
    if (status.ok()) {
      responder_.Finish(response_, status, finish_tag());
    } else {
      responder_.FinishWithError(status, finish_tag());
    }
  }

  Req request_;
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
  void StartWriteAndFinish(const Msg* msg, grpc::Status status) {
    Hold();
    writer_.WriteAndFinish(*msg, grpc::WriteOptions(), status, finish_tag());
  }
  void Finish(grpc::Status status) {
    Hold();
    writer_.Finish(status, finish_tag());
  }

  Req request_;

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
  void Finish(grpc::Status status) {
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
