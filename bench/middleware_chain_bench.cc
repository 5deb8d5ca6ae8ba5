// The middleware chain on every call: the default chain (tenant, contextual logger, tracing,
// metrics, logger with its two lines, header, alert forwarder, request capture, error source)
// around a final handler that answers at once, with the log lines formatted and then dropped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/metrics.h"
#include "base/tracing.h"
#include "bench/alloc_counter.h"
#include "bench/bench_calls.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middleware.h"

namespace {

using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;
using sdk::backend::CallResourceResponseSender;

// Formats every line like the real sink would receive it, then drops it.
class DiscardSink final : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Answers like the "/health" route, without routing.
class ImmediateHandler final : public sdk::backend::Handler {
 public:
  base::Result<sdk::backend::CheckHealthResult> CheckHealth(
      const base::Context&, const sdk::backend::CheckHealthRequest&) override {
    return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::kOk, "Plugin is running",
                                           ""};
  }
  base::Error CallResource(const base::Context&, const CallResourceRequest&,
                           CallResourceResponseSender& sender) override {
    return sender.Send(response_);
  }
  unsigned Capabilities() const override { return kCheckHealth | kCallResource; }

 private:
  CallResourceResponse response_{
      200, {{"Content-Type", {"application/json"}}}, "{\"status\":\"ok\"}\n"};
};

class CountingSender final : public CallResourceResponseSender {
 public:
  base::Error Send(const CallResourceResponse& resp) override {
    bytes_ += resp.body.size();
    return {};
  }
  size_t bytes_ = 0;
};

std::vector<sdk::backend::MiddlewarePtr> ChainWithDiscardedLogs() {
  using namespace sdk::backend;
  sdk::log::Logger logger(std::make_shared<DiscardSink>());
  return {
      NewTenantIDMiddleware(),
      NewContextualLoggerMiddleware(),
      NewTracingMiddleware(base::tracing::DefaultTracer()),
      NewMetricsMiddleware(base::metrics::Registry()),
      NewLoggerMiddleware(logger),
      NewHeaderMiddleware(),
      NewAlertForwarderMiddleware(),
      NewRequestCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

std::shared_ptr<sdk::backend::Handler> Composed(std::vector<sdk::backend::MiddlewarePtr> chain) {
  auto h =
      sdk::backend::HandlerFromMiddlewares(std::make_shared<ImmediateHandler>(), std::move(chain));
  return h.ok() ? *h : nullptr;
}

// The context a service adapter gives a call: the incoming metadata, nothing else.
base::Context CallContext() {
  return base::Context::Background().WithValue(sdk::backend::IncomingMetadata{});
}

void BM_ChainCallResource(benchmark::State& state) {
  auto handler = Composed(ChainWithDiscardedLogs());
  if (!handler) {
    state.SkipWithError("chain composition failed");
    return;
  }
  const CallResourceRequest& req = bench::HealthRouteCall();
  const base::Context ctx = CallContext();
  CountingSender sender;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    base::Error err = handler->CallResource(ctx, req, sender);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(sender.bytes_);
}
BENCHMARK(BM_ChainCallResource);

// The same with `state.range(0)` extra request headers: what the chain allocates may grow with
// the request's own headers (the header middleware copies them for forwarding), nothing else.
void BM_ChainCallResourceHeaders(benchmark::State& state) {
  auto handler = Composed(ChainWithDiscardedLogs());
  if (!handler) {
    state.SkipWithError("chain composition failed");
    return;
  }
  CallResourceRequest req = bench::HealthRouteCall();
  for (int64_t i = 0; i < state.range(0); ++i) {
    req.headers["X-Extra-" + std::to_string(i)] = {"value-" + std::to_string(i)};
  }
  const base::Context ctx = CallContext();
  CountingSender sender;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    base::Error err = handler->CallResource(ctx, req, sender);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(sender.bytes_);
}
BENCHMARK(BM_ChainCallResourceHeaders)->Arg(0)->Arg(16)->Arg(64);

void BM_ChainCheckHealth(benchmark::State& state) {
  auto handler = Composed(ChainWithDiscardedLogs());
  if (!handler) {
    state.SkipWithError("chain composition failed");
    return;
  }
  const auto& req = bench::CheckHealthCall();
  const base::Context ctx = CallContext();
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    auto res = handler->CheckHealth(ctx, req);
    if (!res.ok()) {
      state.SkipWithError(res.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_ChainCheckHealth);

// The composed handler with no middleware: what the chain's own frame (call values, plugin
// context copy) costs before any middleware runs.
void BM_BareComposedCallResource(benchmark::State& state) {
  auto handler = Composed({});
  if (!handler) {
    state.SkipWithError("composition failed");
    return;
  }
  const CallResourceRequest& req = bench::HealthRouteCall();
  const base::Context ctx = CallContext();
  CountingSender sender;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    base::Error err = handler->CallResource(ctx, req, sender);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_BareComposedCallResource);

}  // namespace

BENCHMARK_MAIN();
