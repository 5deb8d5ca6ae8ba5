/*
 * Records gRPC calls in five Prometheus families, labelled by call type, service and method. There
 * are two routes to the same series: an interceptor created per call, and ServerMethodMetrics for
 * services that count their own calls. Both take their MethodSeries from one process-wide cache.
 * ServerMethodMetrics::For marks the series, and the interceptor factory then creates nothing for
 * that method, so a call is not counted twice. For has to run before the method's first call, as
 * the factory looks at the mark only when a call begins.
 */
#include "sdk/backend/server_metrics.h"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/metrics.h"

namespace sdk::backend {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Indexed by the numeric gRPC status code, from 0 for OK to 16 for Unauthenticated, so the order
// must not change. The strings become label values, and "Canceled" is spelled differently from the
// C++ constant CANCELLED.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string_view TypeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
  }
  // Reached only by a value outside the enumerators above, which is then labelled as unary.
  return "unary";
}

// Refers to families that the registry owns; copying or dropping this struct does not affect them.
struct Families {
  prometheus::Family<prometheus::Counter>& started;
  prometheus::Family<prometheus::Counter>& handled;
  prometheus::Family<prometheus::Counter>& received;
  prometheus::Family<prometheus::Counter>& sent;
  prometheus::Family<prometheus::Histogram>& seconds;
};

const Families& GetFamilies() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // families are registered a single time.
  static const Families families = [] {
    prometheus::Registry& r = base::metrics::Registry();
    return Families{
        prometheus::BuildCounter()
            .Name("grpc_server_started_total")
            .Help("Total number of RPCs started on the server.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_handled_total")
            .Help("Total number of RPCs completed on the server, regardless of success or "
                  "failure.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_received_total")
            .Help("Total number of RPC stream messages received on the server.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_sent_total")
            .Help("Total number of gRPC stream messages sent by the server.")
            .Register(r),
        prometheus::BuildHistogram()
            .Name("grpc_server_handling_seconds")
            .Help("Histogram of response latency (seconds) of gRPC that had been "
                  "application-level handled by the server.")
            .Register(r),
    };
  }();
  return families;
}

}  // namespace

namespace internal {

// The series of one method, looked up once per call; the handled counters are added per code
// on first use so that only codes that occurred appear.
class MethodSeries {
 public:
  // Splits the name at the first slash after the leading one: "/pluginv2.Resource/CallResource"
  // gives the service "pluginv2.Resource" and the method "CallResource". A name without a further
  // slash becomes the service, with an empty method.
  MethodSeries(std::string_view full_method, ServerRpcInfo::Type type) {
    std::string_view name = full_method;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string_view service = name;
    std::string_view method;
    if (size_t slash = name.find('/'); slash != std::string_view::npos) {
      service = name.substr(0, slash);
      method = name.substr(slash + 1);
    }
    labels_ = {{"grpc_type", std::string(TypeName(type))},
               {"grpc_service", std::string(service)},
               {"grpc_method", std::string(method)}};
    const Families& f = GetFamilies();
    // Add creates the series at zero, so a method is visible to a scrape before its first count.
    // The pointers stay valid because the family owns the metrics and nothing here removes them.
    started_ = &f.started.Add(labels_);
    received_ = &f.received.Add(labels_);
    sent_ = &f.sent.Add(labels_);
    // Upper bounds in seconds, which must ascend; the library adds the unbounded last bucket. A
    // call of 0.03 s is counted first in the .05 bucket.
    seconds_ = &f.seconds.Add(labels_, prometheus::Histogram::BucketBoundaries{
                                           .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10});
  }

  // Set once the method's service counts its own calls; the interceptor then leaves them.
  void SetCountedByCaller() { counted_by_caller_.store(true, std::memory_order_release); }
  bool counted_by_caller() const { return counted_by_caller_.load(std::memory_order_acquire); }

  prometheus::Counter& started() { return *started_; }
  prometheus::Counter& received() { return *received_; }
  prometheus::Counter& sent() { return *sent_; }
  prometheus::Histogram& seconds() { return *seconds_; }

  // After a code's first use this costs one atomic load and no lock. The acquire load pairs with
  // the release store below, so a thread that sees the pointer also sees the finished counter.
  // Codes such as -1 or 17 share slot 2 with Unknown.
  prometheus::Counter& handled(int code) {
    const size_t slot = code >= 0 && code < static_cast<int>(kCodeNames.size())
                            ? static_cast<size_t>(code)
                            : static_cast<size_t>(2);  // out of range: Unknown
    if (prometheus::Counter* c = handled_[slot].load(std::memory_order_acquire)) return *c;
    std::lock_guard<std::mutex> g(handled_mu_);
    // Looks again under the lock, because another thread may have added the counter since the
    // first load. Relaxed order is enough here, as stores happen only while the mutex is held.
    prometheus::Counter* c = handled_[slot].load(std::memory_order_relaxed);
    if (c == nullptr) {
      // Works on a copy so that labels_ stays without a code and can serve as the base for the
      // next one.
      prometheus::Labels labels = labels_;
      labels.emplace("grpc_code", std::string(kCodeNames[slot]));
      c = &GetFamilies().handled.Add(labels);
      handled_[slot].store(c, std::memory_order_release);
    }
    return *c;
  }

 private:
  prometheus::Labels labels_;
  prometheus::Counter* started_;
  prometheus::Counter* received_;
  prometheus::Counter* sent_;
  prometheus::Histogram* seconds_;
  std::mutex handled_mu_;  // serialises the first Add of each code
  // An entry is null until its code first occurs, then keeps the same pointer.
  std::array<std::atomic<prometheus::Counter*>, kCodeNames.size()> handled_{};
  // Goes from false to true and is never reset.
  std::atomic<bool> counted_by_caller_{false};
};

}  // namespace internal

namespace {

using internal::MethodSeries;

// Together with std::equal_to<> this lets find take a string_view without building a std::string
// for each lookup. The standard guarantees equal hashes for a string and a view of the same text.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Series by full method name; built once per method and kept for the process.
class SeriesCache {
 public:
  // Known methods need only the shared lock. For a new one the lock is dropped and taken again
  // exclusively, so the map is searched a second time in case another thread inserted the entry in
  // between. The type counts only at creation; later calls get the existing series whatever type
  // they pass.
  MethodSeries& Get(std::string_view full_method, ServerRpcInfo::Type type) {
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      auto it = map_.find(full_method);
      if (it != map_.end()) return *it->second;
    }
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = map_.find(full_method);
    if (it == map_.end()) {
      // MethodSeries holds a mutex and atomics and cannot be moved. Behind a unique_ptr its
      // address also survives a rehash, on which the references handed out rely.
      it = map_.emplace(std::string(full_method), std::make_unique<MethodSeries>(full_method, type))
               .first;
    }
    return *it->second;
  }

 private:
  std::shared_mutex mu_;
  // guarded by mu_; entries are never removed, so references stay valid
  std::unordered_map<std::string, std::unique_ptr<MethodSeries>, StringHash, std::equal_to<>> map_;
};

SeriesCache& Cache() {
  static SeriesCache* cache = new SeriesCache();  // lives for the process
  return *cache;
}

// One instance belongs to one call: construction counts the start and takes the time from which
// the latency is measured.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(MethodSeries& series)
      : series_(series), start_(std::chrono::steady_clock::now()) {
    series_.started().Increment();
  }

  // One batch can carry several hook points at once, for example a unary reply with its message
  // and status, so these are separate tests and not an else chain.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      series_.received().Increment();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      series_.sent().Increment();
    }
    // A call sends its status once, so it adds one handled count and one latency observation.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const int code = static_cast<int>(methods->GetSendStatus().error_code());
      series_.handled(code).Increment();
      series_.seconds().Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    // Hands the batch on; without it the call would stall here.
    methods->Proceed();
  }

 private:
  MethodSeries& series_;
  const std::chrono::steady_clock::time_point start_;
};

class MetricsInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // Registers the families when the server is set up, not at the first call.
  MetricsInterceptorFactory() { GetFamilies(); }

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    const char* method = info->method();
    // A null result tells gRPC to run the call without this interceptor.
    if (method == nullptr || *method == '\0') return nullptr;
    MethodSeries& series = Cache().Get(method, info->type());
    // Its service counts the call itself (ServerMethodMetrics).
    if (series.counted_by_caller()) return nullptr;
    // gRPC takes ownership and deletes the object with the call.
    return new MetricsInterceptor(series);
  }
};

}  // namespace

// Repeated calls for one method return handles to the same series. The handle keeps a plain
// pointer, which holds because the cache is never destroyed.
ServerMethodMetrics ServerMethodMetrics::For(std::string_view full_method,
                                             ServerRpcInfo::Type type) {
  MethodSeries& series = Cache().Get(full_method, type);
  series.SetCountedByCaller();
  return ServerMethodMetrics(&series);
}

// Counts the request message along with the call, so a caller must not report that message
// separately.
void ServerMethodMetrics::Started() const {
  series_->started().Increment();
  series_->received().Increment();
}

void ServerMethodMetrics::Sent() const { series_->sent().Increment(); }

// The caller supplies the start time, taken from the steady clock so that changes to the system
// time cannot distort the latency. A code out of range is counted as Unknown.
void ServerMethodMetrics::Handled(int code, std::chrono::steady_clock::time_point start) const {
  series_->handled(code).Increment();
  series_->seconds().Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory() {
  return std::make_unique<MetricsInterceptorFactory>();
}

// Unlike the handled counter, this keeps an unknown number visible: 16 gives "Unauthenticated", 17
// gives "Code(17)".
std::string GrpcCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
    return std::string(kCodeNames[static_cast<size_t>(code)]);
  }
  return fmt::format("Code({})", code);
}

}  // namespace sdk::backend
