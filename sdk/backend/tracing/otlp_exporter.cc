/*
 * Sends batches of spans to an OTLP receiver over gRPC. BuildExportRequest converts a batch once,
 * and ExportWithin sends that same request through CallExport until it succeeds, meets a status
 * not worth retrying, or runs out of attempts or time. Between attempts it sleeps for a jittered
 * pause that grows up to a limit. The context's deadline covers all attempts and pauses together,
 * and Export supplies one of ten seconds.
 */
#include "sdk/backend/tracing/otlp_exporter.h"

#include <fmt/format.h>

#include <random>
#include <thread>

namespace sdk::tracing {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace collector = opentelemetry::proto::collector::trace::v1;

void SetValue(const base::tracing::AttributeValue& v, common::AnyValue* out) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else {
          // Takes every alternative other than string and bool, so a floating-point one added to
          // the variant would compile and lose its fraction.
          out->set_int_value(x);
        }
      },
      v.rep());
}

void AddAttributes(const base::tracing::Attributes& attrs,
                   google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    SetValue(a.value, kv->mutable_value());
  }
}

// A time before the epoch has a negative count and would wrap to a huge unsigned value.
uint64_t UnixNanos(base::SystemTime t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Copies the raw bytes, not hex text; the explicit length N keeps zero bytes inside an id.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), N);
}

std::string StripScheme(std::string address) {
  constexpr std::string_view kHttp = "http://";
  // Starting at position 0, compare clamps to the string's length, so an address shorter than the
  // prefix, even an empty one, simply doesn't match.
  if (address.compare(0, kHttp.size(), kHttp) == 0) address.erase(0, kHttp.size());
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// Picks evenly from half of d up to d, both included: 500 ms gives 250 to 500 ms. This keeps
// exporters that failed together from retrying in step. The generator is per thread because it has
// no locking.
std::chrono::milliseconds Jittered(std::chrono::milliseconds d) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(d.count() / 2, d.count());
  return std::chrono::milliseconds(dist(rng));
}

// How often an export in flight looks for its answer.
constexpr auto kAnswerPoll = std::chrono::milliseconds(5);

}  // namespace

grpc::Status OtlpExporter::CallExport(grpc::ClientContext& call,
                                      const collector::ExportTraceServiceRequest& req,
                                      collector::ExportTraceServiceResponse& resp) {
  // A thread blocked in a synchronous gRPC call becomes a poller of the process's shared event
  // set, so while a receiver takes its time this thread would pick up the server's socket
  // events and hand them on, delaying the host's calls by a thread switch. Instead the answer
  // is looked for without blocking, with sleeps in between; the call's deadline (or its
  // cancellation) still ends it.
  grpc::CompletionQueue cq;
  // gRPC writes st and resp when the Finish event arrives, so both must live until the loop below
  // has seen it.
  grpc::Status st;
  auto rpc = stub_->PrepareAsyncExport(&call, req, &cq);
  rpc->StartCall();
  // Only the address serves as the tag; the value is not read.
  int tag = 0;
  rpc->Finish(&resp, &st, &tag);
  void* got = nullptr;
  bool ok = false;
  // A deadline of now makes AsyncNext return at once. Finish is the only operation with a tag, so
  // the first event is the answer, and it also arrives when the call is cancelled or times out.
  while (cq.AsyncNext(&got, &ok, std::chrono::system_clock::now()) !=
         grpc::CompletionQueue::GOT_EVENT) {
    std::this_thread::sleep_for(kAnswerPoll);
  }
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
  return st;
}

// Puts all spans under one resource and one scope, since both come from the options and are the
// same for the whole batch.
collector::ExportTraceServiceRequest BuildExportRequest(
    const OtlpOptions& options, std::span<const base::tracing::SpanData> spans) {
  collector::ExportTraceServiceRequest req;
  trace::ResourceSpans* rs = req.add_resource_spans();
  AddAttributes(options.resource, rs->mutable_resource()->mutable_attributes());
  trace::ScopeSpans* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(options.scope_name);
  if (!options.scope_version.empty()) ss->mutable_scope()->set_version(options.scope_version);
  ss->mutable_spans()->Reserve(static_cast<int>(spans.size()));
  for (const base::tracing::SpanData& s : spans) {
    trace::Span* out = ss->add_spans();
    out->set_trace_id(Bytes(s.context.trace_id.bytes));
    out->set_span_id(Bytes(s.context.span_id.bytes));
    if (!s.context.trace_state.empty()) out->set_trace_state(s.context.trace_state);
    // A root span has no valid parent id, and the field stays unset for it.
    if (s.parent_span_id.IsValid()) out->set_parent_span_id(Bytes(s.parent_span_id.bytes));
    out->set_name(s.name);
    out->set_kind(trace::Span::SPAN_KIND_INTERNAL);
    out->set_start_time_unix_nano(UnixNanos(s.start_time));
    out->set_end_time_unix_nano(UnixNanos(s.end_time));
    out->set_flags(s.context.trace_flags);
    AddAttributes(s.attributes, out->mutable_attributes());
    for (const base::tracing::SpanEvent& e : s.events) {
      trace::Span::Event* ev = out->add_events();
      ev->set_time_unix_nano(UnixNanos(e.time));
      ev->set_name(e.name);
      AddAttributes(e.attributes, ev->mutable_attributes());
    }
    // An unset status leaves the field out altogether. The description is sent only with an error;
    // with kOk it is dropped.
    switch (s.status) {
      case base::tracing::StatusCode::kUnset:
        break;
      case base::tracing::StatusCode::kOk:
        out->mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
        break;
      case base::tracing::StatusCode::kError:
        out->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
        out->mutable_status()->set_message(s.status_description);
        break;
    }
  }
  return req;
}

// CANCELLED and DEADLINE_EXCEEDED can also result from the caller's own context ending, which is
// why ExportWithin checks ctx.Done() as well.
bool RetryableStatus(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return true;
    default:
      return false;
  }
}

OtlpExporter::OtlpExporter(OtlpOptions options) : options_(std::move(options)) {
  grpc::ChannelArguments args;
  // Reconnect soon after the receiver comes back, not after gRPC's default two minutes.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  // Creating a channel doesn't wait for a connection, so the constructor succeeds even while the
  // receiver is down; the failure shows up in an export.
  channel_ = grpc::CreateCustomChannel(StripScheme(options_.address),
                                       grpc::InsecureChannelCredentials(), args);
  stub_ = collector::TraceService::NewStub(channel_);
}

base::Error OtlpExporter::Export(std::span<const base::tracing::SpanData> spans) {
  return ExportWithin(base::Context::Background().WithTimeout(std::chrono::seconds(10)), spans);
}

base::Error OtlpExporter::ExportWithin(const base::Context& ctx,
                                       std::span<const base::tracing::SpanData> spans) {
  // An empty batch counts as success and makes no call.
  if (spans.empty()) return {};
  const collector::ExportTraceServiceRequest req = BuildExportRequest(options_, spans);
  std::chrono::milliseconds backoff = options_.initial_backoff;
  // Counting starts at 1 and the limit is tested after a call, so max_attempts of 1, or even 0,
  // means one try and no retry.
  for (int attempt = 1;; ++attempt) {
    if (base::Error err = ctx.Err()) return base::Errorf("otlp export: {}", err);
    // A ClientContext serves a single call, so each attempt needs a new one.
    grpc::ClientContext call;
    if (std::optional<base::SteadyTime> d = ctx.Deadline()) {
      // The context's deadline is on the steady clock but gRPC is given a system clock time here,
      // so the time left is added to the present.
      call.set_deadline(std::chrono::system_clock::now() + ctx.TimeLeft());
    }
    // Cancelling makes the Finish event arrive, which ends the polling in CallExport. The callback
    // refers to call, so the subscription is reset before call goes out of scope.
    base::Subscription sub = ctx.OnCancel([&call] { call.TryCancel(); });
    collector::ExportTraceServiceResponse resp;
    grpc::Status st = CallExport(call, req, resp);
    sub.Reset();
    if (st.ok()) {
      // A partial success comes with status OK. It is reported and not retried, since sending the
      // batch again would duplicate the accepted spans. A message with zero rejected spans counts
      // as success.
      if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
        return base::Error::New(base::Code::kInvalidArgument,
                                fmt::format("otlp export: receiver rejected {} of {} spans: {}",
                                            resp.partial_success().rejected_spans(), spans.size(),
                                            resp.partial_success().error_message()));
      }
      return {};
    }
    std::string what = fmt::format("otlp export to {}: status {}: {}", options_.address,
                                   static_cast<int>(st.error_code()), st.error_message());
    // Whatever the gRPC status, the error kind is kUnavailable; the status number is found only in
    // the text.
    if (!RetryableStatus(st.error_code()) || attempt >= options_.max_attempts || ctx.Done()) {
      return base::Error::New(base::Code::kUnavailable, what);
    }
    const std::chrono::milliseconds pause = Jittered(backoff);
    // Gives up at once when the pause would use up the time left, and returns the last call's
    // failure, which says more than a timeout would.
    if (ctx.TimeLeft() <= pause || !ctx.SleepFor(pause)) {
      return base::Error::New(base::Code::kUnavailable, what);
    }
    // With an initial 100 ms and a maximum of 300 ms, the pauses before jitter are 100, 200, 300
    // and 300 ms.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace sdk::tracing
