// The cost of trace export on the call path, through the handshake: three plugin executables
// started as the host starts them, one without "QZ_INSTANCE_OTLP_ADDRESS", one exporting every
// span ("const" 1) to an OTLP receiver that holds each export for 30 seconds (a slow receiver:
// the queue fills and spans are dropped), one exporting to a port where nothing listens (a
// receiver that is down). Each iteration calls "/health", with a sampled "traceparent", on all
// three in turn (starting with a different one each time), so that a busy phase of the shared
// machine falls on each alike; the benchmark
// reports each one's p50 and p99 and the ratios of the p50s ("slow_over_off_p50",
// "down_over_off_p50"; the target is at most 1.05).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/devhost/host_client.h"
#include "tools/devhost/launcher.h"
#include "tools/devhost/otlp_receiver.h"
#include "tools/devhost/upstreams.h"

#ifndef STRIDEWELL_BACKEND_EXE
#define STRIDEWELL_BACKEND_EXE ""
#endif
#ifndef STRIDEWELL_SOURCE_DIR
#define STRIDEWELL_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Stack {
  std::unique_ptr<devhost::Upstreams> upstreams;
  std::unique_ptr<devhost::OtlpReceiver> slow;
  std::unique_ptr<devhost::PluginProcess> off, to_slow, to_down;
  pluginv2::CallResourceRequest health;
  std::string error;
};

base::Result<std::unique_ptr<devhost::PluginProcess>> Launch(devhost::Upstreams& up,
                                                             const std::string& address) {
  devhost::LaunchOptions launch;
  launch.executable = STRIDEWELL_BACKEND_EXE;
  launch.max_kept_stderr_bytes = 1 << 20;
  for (auto& [name, value] : up.PluginEnvironment()) launch.env.emplace_back(name, value);
  if (!address.empty()) {
    launch.env.emplace_back("QZ_INSTANCE_OTLP_ADDRESS", address);
    launch.env.emplace_back("QZ_INSTANCE_OTLP_SAMPLER_TYPE", "const");
    launch.env.emplace_back("QZ_INSTANCE_OTLP_SAMPLER_PARAM", "1");
  }
  return devhost::PluginProcess::Launch(launch);
}

Stack* StartStack() {
  auto* s = new Stack;
  base::Result<std::filesystem::path> content =
      devhost::FindContentDir(std::filesystem::path(STRIDEWELL_SOURCE_DIR));
  if (!content.ok()) content = devhost::FindContentDir(std::filesystem::current_path());
  if (!content.ok()) {
    s->error = content.error().Message();
    return s;
  }
  auto up = devhost::Upstreams::Start({.content_dir = *content});
  if (!up.ok()) {
    s->error = up.error().Message();
    return s;
  }
  s->upstreams = std::move(up).value();
  auto slow = devhost::OtlpReceiver::Start({});
  auto down = devhost::OtlpReceiver::Start({});
  if (!slow.ok() || !down.ok()) {
    s->error = "cannot start the receivers";
    return s;
  }
  s->slow = std::move(slow).value();
  s->slow->SetDelay(std::chrono::seconds(30));
  const std::string down_address = (*down)->address();
  (*down)->Stop();  // its port now refuses connections

  // With TRACE_BENCH_AA set all three run without export: the spread between identical
  // processes, against which the ratios are read.
  const bool aa = std::getenv("TRACE_BENCH_AA") != nullptr;
  auto off = Launch(*s->upstreams, "");
  auto to_slow = Launch(*s->upstreams, aa ? "" : s->slow->address());
  auto to_down = Launch(*s->upstreams, aa ? "" : down_address);
  if (!off.ok() || !to_slow.ok() || !to_down.ok()) {
    s->error = "cannot start the plugins";
    return s;
  }
  s->off = std::move(off).value();
  s->to_slow = std::move(to_slow).value();
  s->to_down = std::move(to_down).value();

  devhost::HostClient host(*s->upstreams, *s->off);
  devhost::CallOptions opts;
  opts.metadata.emplace_back("traceparent",
                             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  auto health = host.BuildRequest("GET", "/health", {}, opts);
  if (!health.ok()) {
    s->error = health.error().Message();
    return s;
  }
  s->health = std::move(health).value();
  return s;
}

Stack& TheStack() {
  static Stack* stack = [] {
    Stack* s = StartStack();
    std::atexit([] {
      Stack& st = TheStack();
      st.off.reset();
      st.to_slow.reset();
      st.to_down.reset();
      st.slow.reset();
      st.upstreams.reset();
    });
    return s;
  }();
  return *stack;
}

// One call; its time in microseconds, or a negative number when it failed.
double TimedCall(devhost::PluginProcess& plugin, const pluginv2::CallResourceRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const Clock::time_point start = Clock::now();
  auto reader = plugin.resource().CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  int status = 0;
  while (reader->Read(&msg)) {
    if (status == 0) status = msg.code();
  }
  const bool ok = reader->Finish().ok() && status == 200;
  const Clock::time_point end = Clock::now();
  return ok ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

void BM_HealthWithTraceExport(benchmark::State& state) {
  Stack& s = TheStack();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> off, slow, down;
  devhost::PluginProcess* plugins[3] = {s.off.get(), s.to_slow.get(), s.to_down.get()};
  std::vector<double>* times[3] = {&off, &slow, &down};
  size_t turn = 0;
  for (auto _ : state) {
    // The first of the three starts each round, so that none is always first or last.
    for (size_t k = 0; k < 3; ++k) {
      const size_t i = (turn + k) % 3;
      double us = TimedCall(*plugins[i], s.health);
      if (us < 0) return state.SkipWithError("a call failed");
      times[i]->push_back(us);
    }
    ++turn;
  }
  const double off50 = Percentile(off, 0.5);
  state.counters["off_p50_us"] = off50;
  state.counters["off_p99_us"] = Percentile(off, 0.99);
  state.counters["slow_p50_us"] = Percentile(slow, 0.5);
  state.counters["slow_p99_us"] = Percentile(slow, 0.99);
  state.counters["down_p50_us"] = Percentile(down, 0.5);
  state.counters["down_p99_us"] = Percentile(down, 0.99);
  state.counters["slow_over_off_p50"] = off50 > 0 ? Percentile(slow, 0.5) / off50 : 0;
  state.counters["down_over_off_p50"] = off50 > 0 ? Percentile(down, 0.5) / off50 : 0;
}
BENCHMARK(BM_HealthWithTraceExport)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
