/*
 * Runs a gRPC trace collector inside the process and keeps what it is sent. Export turns each
 * protobuf span into a ReceivedSpan with hex ids and text attributes, appends the batch to spans_,
 * wakes waiters and then calls on_span. The methods of OtlpReceiver read and set that state
 * directly in the Service, whose one mutex and condition variable serve gRPC threads and callers
 * alike. Start is the way to get a receiver, and its spans stay readable after Stop.
 */
#include "tools/devhost/otlp_receiver.h"

#include <fmt/format.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace devhost {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace collector = opentelemetry::proto::collector::trace::v1;

// Two digits per byte keep leading zeros: 0x0a gives "0a". The loop variable is unsigned so that
// bytes from 0x80 up do not turn negative. Empty input gives empty text, which is how a root span
// gets its empty parent_span_id.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string ValueText(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common::AnyValue::kDoubleValue:
      return fmt::format("{}", v.double_value());
    default:
      return "";
  }
}

std::vector<std::pair<std::string, std::string>> Pairs(
    const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : kvs) out.emplace_back(kv.key(), ValueText(kv.value()));
  return out;
}

}  // namespace

// The first match wins, so a span attribute hides a resource attribute of the same key.
std::string ReceivedSpan::Attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  for (const auto& [k, v] : resource) {
    if (k == key) return v;
  }
  return "";
}

std::string SpanLine(const ReceivedSpan& span) {
  // The times are unsigned, so an end before the start would wrap to a huge number; it counts as 0
  // instead. A difference of 1234000 ns prints as 1.234ms.
  const double ms = span.end_unix_nano >= span.start_unix_nano
                        ? static_cast<double>(span.end_unix_nano - span.start_unix_nano) / 1e6
                        : 0.0;
  return fmt::format("{} {:.3f}ms parent={} trace={}", span.name, ms,
                     span.parent_span_id.empty() ? "none" : span.parent_span_id, span.trace_id);
}

class OtlpReceiver::Service final : public collector::TraceService::Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++requests_;
    if (delay_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + delay_;
      // The wait releases mu_, so the setters and other calls go on meanwhile. The end time is
      // already fixed, so a later SetDelay does not alter this call, but a SetFailure made during
      // the wait does, since failure_ is read afterwards.
      cv_.wait_until(lock, until, [&] { return stopping_ || ctx->IsCancelled(); });
    }
    if (failure_ != grpc::StatusCode::OK) return grpc::Status(failure_, "devhost receiver fails");
    std::vector<ReceivedSpan> arrived;
    for (const auto& rs : req->resource_spans()) {
      auto resource = Pairs(rs.resource().attributes());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) {
          ReceivedSpan r;
          r.name = s.name();
          r.trace_id = Hex(s.trace_id());
          r.span_id = Hex(s.span_id());
          r.parent_span_id = Hex(s.parent_span_id());
          r.start_unix_nano = s.start_time_unix_nano();
          r.end_unix_nano = s.end_time_unix_nano();
          r.attributes = Pairs(s.attributes());
          r.resource = resource;
          r.status_code = s.status().code();
          arrived.push_back(std::move(r));
        }
      }
    }
    // Copied rather than moved, because on_span still needs the batch once the lock is dropped.
    spans_.insert(spans_.end(), arrived.begin(), arrived.end());
    cv_.notify_all();
    // Without mu_ held, on_span may call Spans or Requests and not deadlock. A thread in
    // WaitForSpans can therefore return before the callback has run for those spans.
    lock.unlock();
    if (options_.on_span) {
      for (const ReceivedSpan& r : arrived) options_.on_span(r);
    }
    return grpc::Status::OK;
  }

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedSpan> spans_;                  // guarded by mu_
  int requests_ = 0;                                 // guarded by mu_
  std::chrono::milliseconds delay_{0};               // guarded by mu_
  grpc::StatusCode failure_ = grpc::StatusCode::OK;  // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
};

base::Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::Start(Options options) {
  std::unique_ptr<OtlpReceiver> rx(new OtlpReceiver());
  rx->service_ = std::make_unique<Service>(std::move(options));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(rx->service_.get());
  rx->server_ = builder.BuildAndStart();
  if (!rx->server_ || port == 0) {
    return base::Error::New(base::Code::kUnavailable, "otlp receiver: cannot listen on 127.0.0.1");
  }
  rx->address_ = fmt::format("127.0.0.1:{}", port);
  return rx;
}

OtlpReceiver::~OtlpReceiver() { Stop(); }

void OtlpReceiver::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> g(service_->mu_);
    // Releases Export calls held in their delay, which could otherwise use up the one second
    // Shutdown gives them before it cancels.
    service_->stopping_ = true;
  }
  service_->cv_.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  // An empty server_ turns a second Stop, such as the destructor's, into a no-op.
  server_.reset();
}

std::vector<ReceivedSpan> OtlpReceiver::Spans() const {
  std::lock_guard<std::mutex> g(service_->mu_);
  return service_->spans_;
}

int OtlpReceiver::Requests() const {
  std::lock_guard<std::mutex> g(service_->mu_);
  return service_->requests_;
}

bool OtlpReceiver::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(service_->mu_);
  // Counts all spans recorded since Start, so a number already reached returns at once.
  return service_->cv_.wait_for(lock, timeout, [&] { return service_->spans_.size() >= n; });
}

void OtlpReceiver::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(service_->mu_);
  service_->delay_ = delay;
}

void OtlpReceiver::SetFailure(grpc::StatusCode code) {
  std::lock_guard<std::mutex> g(service_->mu_);
  service_->failure_ = code;
}

}  // namespace devhost
