#include "sdk/backend/call_queue.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace sdk::backend {

namespace {

void Drain(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Proceed(ok);
}

}  // namespace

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

size_t CallQueue::LiveCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void CallQueue::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return live_ == 0; });
}

CallQueues::CallQueues(grpc::ServerBuilder& builder, size_t count) {
  queues_.reserve(std::max<size_t>(count, 1));
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    queues_.push_back(std::unique_ptr<CallQueue>(new CallQueue(builder.AddCompletionQueue())));
  }
}

CallQueues::~CallQueues() { Stop(); }

void CallQueues::Start(const std::vector<QueuedService*>& services) {
  started_ = true;
  for (const auto& q : queues_) {
    for (QueuedService* s : services) s->Arm(q.get());
  }
  for (const auto& q : queues_) {
    q->thread_ = std::thread([cq = q->cq()] {
      pthread_setname_np(pthread_self(), "stridewell-call");
      Drain(cq);
    });
  }
}

std::vector<size_t> CallQueues::LiveCalls() const {
  std::vector<size_t> out;
  out.reserve(queues_.size());
  for (const auto& q : queues_) out.push_back(q->LiveCalls());
  return out;
}

void CallQueues::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every queue's calls first: a call still running may yet start an operation on its queue.
  if (started_) {
    for (const auto& q : queues_) q->WaitIdle();
  }
  for (const auto& q : queues_) q->cq_->Shutdown();
  for (const auto& q : queues_) {
    if (q->thread_.joinable()) {
      q->thread_.join();
    } else {
      Drain(q->cq());  // never started: only the queue's own shutdown event is left
    }
  }
}

base::Result<size_t> CallQueueCount(const std::optional<std::string>& setting, size_t usable_cpus) {
  if (!setting || setting->empty()) {
    return std::clamp<size_t>(usable_cpus, 1, kMaxDefaultCallQueues);
  }
  const std::string_view text(*setting);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxCallQueues) {
    return base::Errorf(base::Code::kInvalidArgument,
                        "invalid STRIDEWELL_CALL_QUEUES \"{}\": want an integer from 1 to {}", text,
                        kMaxCallQueues);
  }
  return n;
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace sdk::backend
