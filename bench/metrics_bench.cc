// The metrics increments of every call: the request counter of the chain through its labels,
// and a cached series as the cheapest possible increment.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "bench/alloc_counter.h"

namespace {

// A lookup by labels, as a middleware that does not cache its series does on every call.
void BM_CounterAddByLabels(benchmark::State& state) {
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter()
                     .Name("norvale_plugin_request_total")
                     .Help("The total amount of plugin requests")
                     .Register(registry);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    family.Add({{"endpoint", "callResource"}, {"status", "ok"}, {"status_source", "plugin"}})
        .Increment();
  }
}
BENCHMARK(BM_CounterAddByLabels);

void BM_CounterCachedSeries(benchmark::State& state) {
  prometheus::Registry registry;
  auto& series =
      prometheus::BuildCounter()
          .Name("norvale_plugin_request_total")
          .Help("The total amount of plugin requests")
          .Register(registry)
          .Add({{"endpoint", "callResource"}, {"status", "ok"}, {"status_source", "plugin"}});
  bench::AllocReport allocs(state);
  for (auto _ : state) series.Increment();
}
BENCHMARK(BM_CounterCachedSeries);

// The gRPC server metrics of a unary call: started, handled, received, sent, and the latency
// histogram (default buckets), each through a cached series.
void BM_ServerMetricsCachedSeries(benchmark::State& state) {
  prometheus::Registry registry;
  const prometheus::Labels labels = {{"grpc_type", "server_stream"},
                                     {"grpc_service", "pluginv2.Resource"},
                                     {"grpc_method", "CallResource"}};
  auto& started =
      prometheus::BuildCounter().Name("grpc_server_started_total").Register(registry).Add(labels);
  auto& received = prometheus::BuildCounter()
                       .Name("grpc_server_msg_received_total")
                       .Register(registry)
                       .Add(labels);
  auto& sent =
      prometheus::BuildCounter().Name("grpc_server_msg_sent_total").Register(registry).Add(labels);
  prometheus::Labels handled_labels = labels;
  handled_labels["grpc_code"] = "OK";
  auto& handled = prometheus::BuildCounter()
                      .Name("grpc_server_handled_total")
                      .Register(registry)
                      .Add(handled_labels);
  auto& seconds = prometheus::BuildHistogram()
                      .Name("grpc_server_handling_seconds")
                      .Register(registry)
                      .Add(labels, prometheus::Histogram::BucketBoundaries{
                                       0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    started.Increment();
    received.Increment();
    sent.Increment();
    handled.Increment();
    seconds.Observe(0.000041);
  }
}
BENCHMARK(BM_ServerMetricsCachedSeries);

}  // namespace

BENCHMARK_MAIN();
