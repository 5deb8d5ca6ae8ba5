/*
 * Checks the path from environment text to spans received over gRPC. Tables drive the sampler and
 * propagation tests, with a MemorySink catching the warnings, so a case covers both the result and
 * the logging. The request test compares protobuf fields directly, and the export tests talk to a
 * FakeReceiver that Loopback serves on a local port. There the receiver is configured before the
 * server starts and declared before it, so that it outlives the handlers using it.
 */
#include "sdk/backend/tracing/tracing_setup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/backend/tracing/otlp_exporter.h"

namespace sdk::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace collector = opentelemetry::proto::collector::trace::v1;

// With HighID, fixes the outcome of ratio sampling: at 0.5 this ID must be taken and HighID, with
// each byte at 0xff, refused, so no case depends on chance.
base::tracing::TraceID LowID() {
  base::tracing::TraceID id;
  id.bytes[0] = 1;
  return id;
}
base::tracing::TraceID HighID() {
  base::tracing::TraceID id;
  id.bytes.fill(0xff);
  return id;
}
// A parent from another process. The `remote` mark matters: a span with a local parent would
// follow that parent, and the configured sampler would not be asked.
base::tracing::SpanContext RemoteParent(bool sampled) {
  base::tracing::SpanContext sc;
  sc.trace_id = LowID();
  sc.span_id.bytes[0] = 7;
  sc.trace_flags = sampled ? base::tracing::kSampledFlag : 0;
  sc.remote = true;
  return sc;
}

TEST(ChooseSamplerTest, TypesParametersAndFallbacks) {
  struct Case {
    const char* type;
    const char* param;
    const char* url;
    // Decisions: root with a low trace ID, root with a high one, an unsampled remote parent.
    bool root_low, root_high, unsampled_remote;
    const char* warning;  // substring of the logged warning, or null
  };
  // The third decision separates a configured sampler from the fallback. "const" with 1 gives
  // true, true, true, whereas the parent-based sampler obeys the parent's cleared flag and gives
  // true, true, false.
  const Case cases[] = {
      {"", "", "", true, true, false, nullptr},  // parent-based
      {"const", "1", "", true, true, true, nullptr},
      {"const", "0", "", false, false, false, nullptr},
      {"probabilistic", "0.5", "", true, false, true, nullptr},  // the low ID is sampled
      {"probabilistic", "0", "", false, false, false, nullptr},
      {"rateLimiting", "100", "", true, true, true, nullptr},
      {"rateLimiting", "0", "", false, false, false, nullptr},
      // A remote sampler uses its parameter as the ratio until a strategy arrives.
      {"remote", "0", "http://127.0.0.1:1/sampling", false, false, false, nullptr},
      {"remote", "1", "http://127.0.0.1:1/sampling", true, true, true, nullptr},
      {"const", "0.5", "", true, true, false, "Invalid tracing sampler parameter"},
      {"const", "", "", true, true, false, "Invalid tracing sampler parameter"},
      {"probabilistic", "1.5", "", true, true, false, "Invalid tracing sampler parameter"},
      {"probabilistic", "half", "", true, true, false, "Invalid tracing sampler parameter"},
      {"rateLimiting", "-1", "", true, true, false, "Invalid tracing sampler parameter"},
      {"remote", "0.5", "", true, true, false, "QZ_INSTANCE_OTLP_SAMPLER_REMOTE_URL"},
      {"lottery", "1", "", true, true, false, "Unknown tracing sampler type"},
      {"Const", "1", "", true, true, false, "Unknown tracing sampler type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.param));
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger(sink);
    TracingEnv env{.sampler_type = c.type, .sampler_param = c.param, .sampler_remote_url = c.url};
    // ChooseSampler leaves a remote sampler unstarted, so the table's URL is not fetched and the
    // fallback ratio alone decides.
    SamplerChoice choice = ChooseSampler(env, "svc", logger);
    ASSERT_NE(choice.sampler, nullptr);
    // `*c.url` is the terminating zero for an empty URL, so "remote" without one expects no remote
    // sampler.
    EXPECT_EQ(choice.remote != nullptr, std::string_view(c.type) == "remote" && *c.url);
    // A default context stands for no parent, which makes the next two decisions root decisions.
    const base::tracing::SpanContext none;
    EXPECT_EQ(choice.sampler->ShouldSample(none, LowID(), "op"), c.root_low);
    EXPECT_EQ(choice.sampler->ShouldSample(none, HighID(), "op"), c.root_high);
    EXPECT_EQ(choice.sampler->ShouldSample(RemoteParent(false), LowID(), "op"), c.unsampled_remote);
    const std::vector<std::string> lines = sink->Lines();
    if (c.warning == nullptr) {
      // The streamed message is evaluated only when the check fails, so lines[0] isn't read from
      // an empty vector.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      // Must be an ASSERT, since lines[0] is read next. The count also shows that a bad value is
      // reported once.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("\"@level\":\"warn\""), std::string::npos) << lines[0];
    }
  }
}

TEST(ParsePropagationTest, NamesAreCombinedAndUnknownOnesLogged) {
  struct Case {
    const char* list;
    unsigned mask;
    int warnings;
  };
  const Case cases[] = {
      {"", base::tracing::kPropagateW3C, 0},
      {"w3c", base::tracing::kPropagateW3C, 0},
      {"jaeger", base::tracing::kPropagateJaeger, 0},
      {" Jaeger , W3C ", base::tracing::kPropagateW3C | base::tracing::kPropagateJaeger, 0},
      {"jaeger,,b3", base::tracing::kPropagateJaeger, 1},
      {"b3", base::tracing::kPropagateW3C, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto sink = std::make_shared<log::MemorySink>();
    // The logger is a temporary, but the sink is shared and can be read after the call.
    EXPECT_EQ(ParsePropagation(c.list, log::Logger(sink)), c.mask);
    EXPECT_EQ(sink->Lines().size(), size_t(c.warnings));
  }
}

TEST(BuildExportRequestTest, CarriesIdentifiersTimesAttributesAndStatus) {
  base::tracing::SpanData child;
  child.name = "sdk.callResource";
  child.context = RemoteParent(true);
  // The child's ID now differs from its parent's in the last byte alone (9), so the check of byte
  // 7 below would notice the two being mixed up.
  child.context.span_id.bytes[7] = 9;
  child.context.trace_state = "k=v";
  child.parent_span_id = RemoteParent(true).span_id;
  // The digits below a microsecond make a conversion through a coarser unit fail the comparison.
  child.start_time = base::SystemTime(std::chrono::nanoseconds(1'000'000'123));
  child.end_time = base::SystemTime(std::chrono::nanoseconds(2'000'000'456));
  child.attributes = {{"org_id", int64_t{7}}, {"user", "ada"}, {"ok", true}};
  child.status = base::tracing::StatusCode::kError;
  child.status_description = "boom";
  child.events.push_back({"exception", child.end_time, {{"exception.message", "boom"}}});
  // Has neither parent nor status set; the last two checks expect both to be missing from the
  // request, not sent as zero bytes or an empty message.
  base::tracing::SpanData root;
  root.name = "root";
  root.context.trace_id = HighID();
  root.context.span_id.bytes[0] = 1;

  // No exporter is built here, so the address is filler.
  OtlpOptions opts{.address = "x", .resource = {{"service.name", "svc"}}, .scope_name = "svc"};
  std::vector<base::tracing::SpanData> spans = {child, root};
  collector::ExportTraceServiceRequest req = BuildExportRequest(opts, spans);
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 1);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& s = rs.scope_spans(0).spans(0);
  // Identifiers travel as raw bytes, 16 for a trace and 8 for a span; hex text would be twice as
  // long and fail.
  EXPECT_EQ(s.trace_id(), std::string(reinterpret_cast<const char*>(LowID().bytes.data()), 16));
  EXPECT_EQ(s.span_id().size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(s.span_id()[7]), 9);
  EXPECT_EQ(s.parent_span_id().size(), 8u);
  EXPECT_EQ(s.trace_state(), "k=v");
  EXPECT_EQ(s.start_time_unix_nano(), 1'000'000'123u);
  EXPECT_EQ(s.end_time_unix_nano(), 2'000'000'456u);
  ASSERT_EQ(s.attributes_size(), 3);
  EXPECT_EQ(s.attributes(0).value().int_value(), 7);
  EXPECT_EQ(s.attributes(1).value().string_value(), "ada");
  EXPECT_TRUE(s.attributes(2).value().bool_value());
  EXPECT_EQ(s.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "boom");
  ASSERT_EQ(s.events_size(), 1);
  // Compares the whole field, so a bit set beside the sampled flag would fail too.
  EXPECT_EQ(s.flags(), 1u);
  EXPECT_TRUE(rs.scope_spans(0).spans(1).parent_span_id().empty());
  EXPECT_FALSE(rs.scope_spans(0).spans(1).has_status());
}

// A TraceService on loopback that answers the first `failures` calls with `code` and may hold
// each call for `delay`.
class FakeReceiver final : public collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    // The increment gives this call its own number even if calls overlap; numbers 1 to `failures`
    // are refused.
    const int n = ++calls;
    const auto until = std::chrono::steady_clock::now() + delay;
    // Polling for cancellation frees the handler soon after the client gives up, so a long delay
    // doesn't hold up the server's shutdown.
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (n <= failures) return grpc::Status(code, "not now");
    // Counts spans of accepted calls only: 3 spans that get through on the third attempt add 3,
    // not 9.
    spans += req->resource_spans(0).scope_spans(0).spans_size();
    return grpc::Status::OK;
  }
  // Atomic because handlers run on the server's threads while the test reads the counts. The plain
  // fields below must be set before the server starts.
  std::atomic<int> calls{0};
  std::atomic<int> spans{0};
  int failures = 0;
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  milliseconds delay{0};
};

struct Loopback {
  explicit Loopback(FakeReceiver* rx) {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free one; BuildAndStart stores it in `port`, so Address is
    // valid only after the constructor.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(rx);
    server = b.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them.
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now()); }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port); }
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

TEST(OtlpExporterTest, RetriesRetryableStatusesOnly) {
  struct Case {
    grpc::StatusCode code;
    int failures;
    bool ok;
    int calls;
  };
  // `calls` is the number of attempts the receiver sees. Two failures mean success on the third;
  // 100 failures stop at the default of 5. The non-retryable codes fail just once, so a wrong
  // retry would show up as both a success and a second call.
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, 2, true, 3},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 1, true, 2},
      {grpc::StatusCode::UNAVAILABLE, 100, false, 5},  // gives up after max_attempts
      {grpc::StatusCode::INVALID_ARGUMENT, 1, false, 1},
      {grpc::StatusCode::PERMISSION_DENIED, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("code {} x{}", static_cast<int>(c.code), c.failures));
    FakeReceiver rx;
    rx.failures = c.failures;
    rx.code = c.code;
    Loopback lb(&rx);
    // The scheme and the trailing slash test that an address written as a URL still connects. The
    // short pauses keep the five-attempt case quick: before jitter they are 1, 2, 4 and 4 ms.
    OtlpExporter exporter({.address = "http://" + lb.Address() + "/",
                           .initial_backoff = milliseconds(1),
                           .max_backoff = milliseconds(4)});
    std::vector<base::tracing::SpanData> spans(3);
    base::Error err =
        exporter.ExportWithin(base::Context::Background().WithTimeout(seconds(20)), spans);
    EXPECT_EQ(err.ok(), c.ok) << err.Message();
    EXPECT_EQ(rx.calls.load(), c.calls);
    EXPECT_EQ(rx.spans.load(), c.ok ? 3 : 0);
  }
}

TEST(OtlpExporterTest, TheContextBoundsAnExport) {
  FakeReceiver rx;
  // Longer than the 10 second limits below, so an export that waited for the reply could not pass.
  rx.delay = seconds(20);
  Loopback lb(&rx);
  OtlpExporter exporter({.address = lb.Address(), .initial_backoff = milliseconds(1)});
  std::vector<base::tracing::SpanData> spans(1);

  // The deadline ends an attempt, and no retry starts without time left for it.
  auto start = std::chrono::steady_clock::now();
  base::Error err =
      exporter.ExportWithin(base::Context::Background().WithTimeout(milliseconds(200)), spans);
  EXPECT_FALSE(err.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));

  // Cancelling ends an attempt in flight.
  base::CancelFunc cancel;
  // Carries no deadline, so here the cancel after 100 ms has to end the wait.
  base::Context ctx = base::Context::Background().WithCancel(&cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  start = std::chrono::steady_clock::now();
  err = exporter.ExportWithin(ctx, spans);
  // The thread uses `cancel` by reference and must be joined before either is destroyed. The
  // checks before this point don't return early, which would skip the join.
  canceller.join();
  EXPECT_FALSE(err.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST(TracingSetupTest, ExportsOnlyWithAnAddress) {
  auto sink = std::make_shared<log::MemorySink>();
  auto off = TracingSetup::Start({.service_name = "svc", .logger = log::Logger(sink)});
  EXPECT_FALSE(off->exporting());
  EXPECT_FALSE(off->tracer().Enabled());

  FakeReceiver rx;
  Loopback lb(&rx);
  // With a delay of an hour the timer can't send anything during the test, so spans that arrive
  // were sent by the flush in Shutdown. No sampler type is set, so both roots are sampled.
  auto on = TracingSetup::Start({.service_name = "svc",
                                 .env = {.address = lb.Address()},
                                 .batch = {.schedule_delay = seconds(3600)},
                                 .logger = log::Logger(sink)});
  ASSERT_TRUE(on->exporting());
  on->tracer().Start(base::Context::Background(), "a").span.End();
  on->tracer().Start(base::Context::Background(), "b").span.End();
  EXPECT_TRUE(on->Shutdown(base::Context::Background().WithTimeout(seconds(5))).ok());
  EXPECT_EQ(rx.spans.load(), 2);
  // The setup keeps its processor after Shutdown, so the counts can still be read.
  EXPECT_EQ(on->Stats().exported, 2u);
}

}  // namespace
}  // namespace sdk::tracing
