#include "sdk/backend/call_queue.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace sdk::backend {

namespace {

using Clock = std::chrono::steady_clock;

// The first thread asks for a helper when, over a window of this length, it was running for
// more than the options' busy share of the time.
constexpr auto kFirstWindow = std::chrono::milliseconds(50);
// A helper goes back to sleep when, over a window of this length, it ran for less than this
// share of the time; it looks at least this often.
constexpr auto kHelperWindow = std::chrono::milliseconds(50);
constexpr double kIdleShare = 0.35;
constexpr auto kHelperPoll = std::chrono::milliseconds(20);

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The share of the time that the calling thread ran, per window: its CPU time, which also
// counts the library's transport work inside the queue's Next. A thread kept off a CPU by other
// work does not count as busy: a helper would find no CPU either.
class LoadMeter {
 public:
  explicit LoadMeter(Clock::duration window)
      : window_(window), start_(Clock::now()), cpu_start_(ThreadCpuTime()) {}

  // Once a window has passed: the share over it, and a new window begins. Else -1.
  double Sample() {
    const Clock::time_point now = Clock::now();
    const Clock::duration wall = now - start_;
    if (wall < window_) return -1;
    const std::chrono::nanoseconds cpu = ThreadCpuTime();
    const double share = std::chrono::duration<double>(cpu - cpu_start_).count() /
                         std::chrono::duration<double>(wall).count();
    start_ = now;
    cpu_start_ = cpu;
    return share;
  }

 private:
  const Clock::duration window_;
  Clock::time_point start_;
  std::chrono::nanoseconds cpu_start_;
};

void Drain(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Proceed(ok);
}

void NameThread() { pthread_setname_np(pthread_self(), "stridewell-call"); }

}  // namespace

CallQueue::CallQueue(grpc::ServerBuilder& builder, Options options)
    : options_{std::max<size_t>(options.max_threads, 1),
               std::clamp<size_t>(options.min_threads, 1, std::max<size_t>(options.max_threads, 1)),
               options.busy_share},
      cq_(builder.AddCompletionQueue()),
      wanted_(options_.min_threads - 1) {}

CallQueue::~CallQueue() { Stop(); }

void CallQueue::Start(const std::vector<QueuedService*>& services) {
  started_ = true;
  for (QueuedService* s : services) s->Arm(this);
  threads_.emplace_back([this] { RunFirst(); });
  for (size_t i = 1; i < options_.max_threads; ++i) threads_.emplace_back([this] { RunHelper(); });
}

void CallQueue::RunFirst() {
  NameThread();
  const bool has_helpers = options_.max_threads > 1;
  LoadMeter meter(kFirstWindow);
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
    static_cast<QueueTag*>(tag)->Proceed(ok);
    if (has_helpers && meter.Sample() > options_.busy_share) WantHelper();
  }
}

void CallQueue::WantHelper() {
  {
    std::lock_guard<std::mutex> lock(helpers_mu_);
    if (stopping_ || wanted_ >= options_.max_threads - 1) return;
    ++wanted_;
  }
  helpers_cv_.notify_one();
}

void CallQueue::RunHelper() {
  NameThread();
  const size_t kept = options_.min_threads - 1;  // helpers that never sleep
  while (true) {
    {
      std::unique_lock<std::mutex> lock(helpers_mu_);
      helpers_cv_.wait(lock, [this] { return stopping_ || active_ < wanted_; });
      if (stopping_) return;
      ++active_;
    }
    LoadMeter meter(kHelperWindow);
    while (true) {
      void* tag = nullptr;
      bool ok = false;
      const grpc::CompletionQueue::NextStatus status =
          cq_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kHelperPoll);
      if (status == grpc::CompletionQueue::SHUTDOWN) return;
      if (status == grpc::CompletionQueue::GOT_EVENT) static_cast<QueueTag*>(tag)->Proceed(ok);
      const double share = meter.Sample();
      if (share < 0 || share >= kIdleShare) continue;
      std::lock_guard<std::mutex> lock(helpers_mu_);
      if (active_ <= kept) continue;
      --active_;
      --wanted_;
      break;
    }
  }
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

size_t CallQueue::LiveCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

size_t CallQueue::PollingThreads() const {
  if (!started_) return 0;
  std::lock_guard<std::mutex> lock(helpers_mu_);
  return 1 + active_;
}

void CallQueue::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(helpers_mu_);
    stopping_ = true;
  }
  helpers_cv_.notify_all();
  cq_->Shutdown();
  if (threads_.empty()) {
    Drain(cq_.get());  // never started: only the queue's own shutdown event is left
  }
  for (std::thread& t : threads_) t.join();
}

base::Result<size_t> CallThreadCount(const std::optional<std::string>& setting,
                                     size_t usable_cpus) {
  if (!setting || setting->empty()) {
    return std::clamp<size_t>(usable_cpus, 1, kDefaultCallThreads);
  }
  const std::string_view text(*setting);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxCallThreads) {
    return base::Errorf(base::Code::kInvalidArgument,
                        "invalid STRIDEWELL_CALL_THREADS \"{}\": want an integer from 1 to {}",
                        text, kMaxCallThreads);
  }
  return n;
}

}  // namespace sdk::backend
