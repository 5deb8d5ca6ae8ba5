#include "sdk/backend/call_queue.h"

#include <pthread.h>

namespace sdk::backend {

namespace {

void Drain(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Proceed(ok);
}

}  // namespace

CallQueue::CallQueue(grpc::ServerBuilder& builder) : cq_(builder.AddCompletionQueue()) {}

CallQueue::~CallQueue() { Stop(); }

void CallQueue::Start(const std::vector<QueuedService*>& services) {
  for (QueuedService* s : services) s->Arm(this);
  thread_ = std::thread([cq = cq_.get()] {
    pthread_setname_np(pthread_self(), "stridewell-call");
    Drain(cq);
  });
}

void CallQueue::CallStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  ++live_;
}

void CallQueue::CallEnded() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle = --live_ == 0;
  }
  if (idle) idle_.notify_all();
}

void CallQueue::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }
  cq_->Shutdown();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    Drain(cq_.get());  // never started: only the queue's own shutdown event is left
  }
}

}  // namespace sdk::backend
