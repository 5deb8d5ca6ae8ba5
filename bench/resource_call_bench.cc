// The in-process road of a resource call: the resource-call adapter with the app's route table
// ("/health" and an unknown path), the same with a growing request (allocations may grow with
// the request and nothing else), `writeJSON` of typical answers, the dispatcher's instance
// lookup, and the whole road from the wire message to the wire answer minus gRPC.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/metrics.h"
#include "base/tracing.h"
#include "bench/alloc_counter.h"
#include "bench/bench_calls.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/json_response.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middleware.h"

namespace {

using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;

class CountingSender final : public sdk::backend::CallResourceResponseSender {
 public:
  base::Error Send(const CallResourceResponse& resp) override {
    status_ = resp.status;
    bytes_ += resp.body.size();
    return {};
  }
  int status_ = 0;
  size_t bytes_ = 0;
};

class DiscardSink final : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

base::Context CallContext() {
  return base::Context::Background().WithValue(sdk::backend::IncomingMetadata{});
}

sdk::instancemgmt::Instance NewHealthApp() {
  const auto& settings = *bench::HealthRouteCall().plugin_context.app_instance_settings;
  auto app = plugin::NewApp(base::Context::Background(), settings);
  return app.ok() ? *app : nullptr;
}

// Runs one call per iteration and checks the status it answered.
void RunCalls(benchmark::State& state, sdk::backend::Handler& handler,
              const CallResourceRequest& req, int want_status) {
  const base::Context ctx = CallContext();
  CountingSender sender;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    base::Error err = handler.CallResource(ctx, req, sender);
    if (err || sender.status_ != want_status) {
      state.SkipWithError(err ? err.Message().c_str() : "unexpected status");
      break;
    }
  }
  benchmark::DoNotOptimize(sender.bytes_);
}

void BM_AppHealthRoute(benchmark::State& state) {
  auto app = NewHealthApp();
  if (!app) return state.SkipWithError("NewApp failed");
  RunCalls(state, *app, bench::HealthRouteCall(), 200);
}
BENCHMARK(BM_AppHealthRoute);

void BM_AppUnknownRoute(benchmark::State& state) {
  auto app = NewHealthApp();
  if (!app) return state.SkipWithError("NewApp failed");
  CallResourceRequest req = bench::HealthRouteCall();
  req.path = "no-such-route";
  req.url = "no-such-route?x=1";
  RunCalls(state, *app, req, 404);
}
BENCHMARK(BM_AppUnknownRoute);

// "/health" with `state.range(0)` extra request headers: allocations per call may grow with
// the request's own headers, never with anything else.
void BM_AppHealthRouteHeaders(benchmark::State& state) {
  auto app = NewHealthApp();
  if (!app) return state.SkipWithError("NewApp failed");
  CallResourceRequest req = bench::HealthRouteCall();
  for (int64_t i = 0; i < state.range(0); ++i) {
    req.headers["X-Extra-" + std::to_string(i)] = {"value-" + std::to_string(i)};
  }
  RunCalls(state, *app, req, 200);
}
BENCHMARK(BM_AppHealthRouteHeaders)->Arg(0)->Arg(16)->Arg(64);

// A writer that keeps only what a handler wrote.
class BufferWriter final : public sdk::httpadapter::ResponseWriter {
 public:
  sdk::httpadapter::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  size_t Write(std::string_view data) override {
    body_.append(data);
    return data.size();
  }
  void Flush() override {}
  void Reset() {
    headers_.clear();
    body_.clear();
    status_ = 0;
  }
  sdk::httpadapter::Headers headers_;
  std::string body_;
  int status_ = 0;
};

void BM_WriteJSONHealth(benchmark::State& state) {
  BufferWriter w;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    w.Reset();
    plugin::writeJSON(
        w,
        [](base::JsonWriter& j) {
          j.BeginObject();
          j.Key("status");
          j.String("ok");
          j.EndObject();
        },
        200);
    benchmark::DoNotOptimize(w.body_.data());
  }
}
BENCHMARK(BM_WriteJSONHealth);

// A list answer of the size a user's completions page has: 50 records of a dozen members.
void BM_WriteJSONCompletionList(benchmark::State& state) {
  BufferWriter w;
  std::vector<std::string> guide_ids;
  guide_ids.reserve(50);
  for (int i = 0; i < 50; ++i) guide_ids.push_back("first-dashboard-" + std::to_string(i));
  auto encode = [&guide_ids](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("available");
    j.Bool(true);
    j.Key("items");
    j.BeginArray();
    for (int i = 0; i < 50; ++i) {
      j.BeginObject();
      j.Key("name");
      j.String("c-3f9a1e0b7c2d4e5f8a9b0c1d2e3f4a5b");
      j.Key("guideId");
      j.String(guide_ids[static_cast<size_t>(i)]);
      j.Key("guideTitle");
      j.String("Build your first dashboard & share it <fast>");
      j.Key("guideCategory");
      j.String("interactive");
      j.Key("guideSource");
      j.String("bundled");
      j.Key("source");
      j.String("objectives");
      j.Key("platform");
      j.String("cloud");
      j.Key("completedAt");
      j.String("2031-04-05T06:07:08Z");
      j.Key("durationMs");
      j.Int(123456 + i);
      j.Key("stepsCompleted");
      j.Int(7);
      j.Key("stepsTotal");
      j.Int(7);
      j.EndObject();
    }
    j.EndArray();
    j.Key("cacheAgeMs");
    j.Int(1520);
    j.EndObject();
  };
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    w.Reset();
    plugin::writeJSON(w, encode, 200);
    benchmark::DoNotOptimize(w.body_.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.body_.size()));
}
BENCHMARK(BM_WriteJSONCompletionList);

std::shared_ptr<sdk::backend::Handler> NewDispatcher() {
  auto provider = sdk::instancemgmt::NewAppInstanceProvider(plugin::NewApp);
  auto standard = sdk::instancemgmt::NewInstanceManager(provider, sdk::instancemgmt::kDisposeDelay);
  auto wrapper = sdk::instancemgmt::NewInstanceManagerWrapper(provider, standard);
  return sdk::instancemgmt::NewDispatcher(wrapper);
}

// The dispatcher finding the cached instance and running "/health" on it.
void BM_DispatcherHealthRoute(benchmark::State& state) {
  auto dispatcher = NewDispatcher();
  RunCalls(state, *dispatcher, bench::HealthRouteCall(), 200);
}
BENCHMARK(BM_DispatcherHealthRoute);

// Reading the host-like request from its bytes into the record: arg 0 parses the whole message
// on an arena and converts it, as the library's parse and the conversion did; arg 1 is the
// server's reading, which reuses the previous call's plugin context while its bytes repeat.
void BM_RequestFromWireBytes(benchmark::State& state) {
  using namespace sdk::backend;
  const std::string wire = bench::WireHealthRouteCall().SerializeAsString();
  const bool reuse = state.range(0) == 1;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    if (reuse) {
      base::Result<CallResourceRequest> req = CallResourceRequestFromWire(wire);
      if (!req.ok()) return state.SkipWithError(req.error().Message().c_str());
      benchmark::DoNotOptimize(req->path.data());
    } else {
      google::protobuf::Arena arena;
      auto* msg = google::protobuf::Arena::CreateMessage<pluginv2::CallResourceRequest>(&arena);
      if (!msg->ParseFromString(wire)) return state.SkipWithError("parse failed");
      CallResourceRequest req = CallResourceRequestFromProto(std::move(*msg));
      benchmark::DoNotOptimize(req.path.data());
    }
  }
}
BENCHMARK(BM_RequestFromWireBytes)->Arg(0)->Arg(1);

// Everything a resource call costs in the process apart from gRPC and the hop to a worker:
// reading the request from its bytes, the default chain (its log lines formatted and dropped), the
// dispatcher, the adapter and route table, and writing the answer's bytes.
void BM_WireToWireHealthRoute(benchmark::State& state) {
  using namespace sdk::backend;
  sdk::log::Logger logger(std::make_shared<DiscardSink>());
  auto composed = HandlerFromMiddlewares(
      NewDispatcher(),
      {NewTenantIDMiddleware(), NewContextualLoggerMiddleware(),
       NewTracingMiddleware(base::tracing::DefaultTracer()),
       NewMetricsMiddleware(base::metrics::Registry()), NewLoggerMiddleware(logger),
       NewHeaderMiddleware(), NewAlertForwarderMiddleware(), NewRequestCaptureMiddleware(),
       NewErrorSourceMiddleware()});
  if (!composed.ok()) return state.SkipWithError("composition failed");
  const std::string wire = bench::WireHealthRouteCall().SerializeAsString();
  const base::Context ctx = CallContext();
  int code = 0;
  std::string out;
  auto send = [&](const CallResourceResponse& resp) -> base::Error {
    out.resize(CallResourceResponseWireSize(resp));
    WriteCallResourceResponse(resp, reinterpret_cast<uint8_t*>(out.data()));
    code = resp.status;
    return {};
  };
  CallResourceResponseSenderFunc<decltype(send)> sender(send);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    base::Result<CallResourceRequest> req = CallResourceRequestFromWire(wire);
    if (!req.ok()) return state.SkipWithError(req.error().Message().c_str());
    base::Error err = (*composed)->CallResource(ctx, *req, sender);
    if (err || code != 200) {
      state.SkipWithError(err ? err.Message().c_str() : "unexpected status");
      break;
    }
  }
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_WireToWireHealthRoute);

}  // namespace

BENCHMARK_MAIN();
