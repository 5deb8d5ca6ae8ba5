// The cost a recorded span adds to a call: start with the middleware's attributes, two more
// attributes at the end, and the hand-off to the batch processor's queue (an exporter that
// discards behind it), next to the same with the tracer off.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/context.h"
#include "base/tracing.h"
#include "base/tracing_batch.h"
#include "bench/alloc_counter.h"

namespace {

class DiscardExporter final : public base::tracing::SpanExporter {
 public:
  base::Error Export(std::span<const base::tracing::SpanData> spans) override {
    benchmark::DoNotOptimize(spans.data());
    return {};
  }
};

base::Context RemoteParent() {
  base::tracing::SpanContext sc =
      *base::tracing::ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  return base::tracing::ContextWithRemoteSpanContext(base::Context::Background(), sc);
}

void RunSpans(benchmark::State& state, const base::tracing::Tracer& tracer) {
  const base::Context parent = RemoteParent();
  const base::tracing::Attribute attrs[] = {
      {"plugin_id", "norvale-stridewell-app"}, {"org_id", int64_t{1}}, {"user", "admin"}};
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    auto started = tracer.Start(parent, "sdk.callResource", attrs);
    started.span.SetAttribute("request_status", "ok");
    started.span.SetAttribute("status_source", "plugin");
    started.span.End();
    benchmark::DoNotOptimize(started.ctx);
  }
}

void BM_SpanOff(benchmark::State& state) { RunSpans(state, base::tracing::Tracer()); }
BENCHMARK(BM_SpanOff);

void BM_SpanRecordedAndQueued(benchmark::State& state) {
  auto processor = std::make_shared<base::tracing::BatchProcessor>(
      std::make_shared<DiscardExporter>(), base::tracing::BatchOptions{});
  base::tracing::Tracer tracer(
      {.sampler = base::tracing::AlwaysOnSampler(), .processors = {processor}});
  RunSpans(state, tracer);
  (void)processor->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  state.counters["dropped"] = static_cast<double>(processor->Stats().dropped);
}
BENCHMARK(BM_SpanRecordedAndQueued);

}  // namespace

BENCHMARK_MAIN();
