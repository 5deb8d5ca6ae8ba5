// The "/completion-records/my" hit path against "/health", through the handshake: the plugin
// executable started as the host starts it, over the host emulator's upstreams, called over
// its Unix socket one call after the other. The caller's ID token is the same on every call
// (verified once, then remembered) and the index is built before timing starts, so every
// timed call of my-completions is a cache hit: identity, backend, index lookup and the JSON
// answer, plus the hop to a worker that a route reaching upstreams takes.
//
// Each benchmark reports its p50 and p99 in microseconds; the interleaved one alternates the
// two routes call by call, so that a busy phase of the shared machine falls on both alike, and
// reports the ratio of their p50s ("my_over_health_p50"; the target is at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/devhost/host_client.h"
#include "tools/devhost/launcher.h"
#include "tools/devhost/upstreams.h"

#ifndef STRIDEWELL_BACKEND_EXE
#define STRIDEWELL_BACKEND_EXE ""
#endif
#ifndef STRIDEWELL_SOURCE_DIR
#define STRIDEWELL_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The plugin, its upstreams and the two requests, set up once for every benchmark.
struct Stack {
  std::unique_ptr<devhost::Upstreams> upstreams;
  std::unique_ptr<devhost::PluginProcess> plugin;
  pluginv2::CallResourceRequest health;
  pluginv2::CallResourceRequest my;
  std::string error;
};

// admin has 12 completions and 3 attempts in progress among 400 records of 20 users: the
// answer is a realistic few kilobytes.
base::Error SeedRecords(devhost::Upstreams& up) {
  for (int i = 0; i < 400; ++i) {
    const int user = i % 20 + 1;
    const int guide = i / 20;
    const bool done = guide % 5 != 4;
    std::string spec = fmt::format(
        R"({{"userId":"user:{}","guideId":"guide-{}","guideSource":"bundled",)"
        R"("guideTitle":"Build your first dashboard {}","guideCategory":"interactive",)"
        R"("pathId":"getting-started","source":"objectives",{}"durationSeconds":{},)"
        R"("completionPercent":{},"platform":"cloud","recordedAt":"2031-04-01T00:00:00Z",)"
        R"("orgId":1,"stackNamespace":"{}","schemaVersion":1}})",
        user, guide, guide, done ? R"("completedAt":"2031-04-02T10:00:00Z",)" : "", 60 + guide,
        done ? 100 : 40, up.namespace_());
    base::Result<base::Json> stored =
        up.Seed("completionrecords",
                fmt::format(R"({{"apiVersion":"{}/v1alpha1","kind":"CompletionRecord",)"
                            R"("metadata":{{"name":"record-{}"}},"spec":{}}})",
                            up.app_group(), i, spec));
    if (!stored.ok()) return stored.error();
  }
  return {};
}

struct Answer {
  int status = 0;
  size_t bytes = 0;
};

base::Result<Answer> CallOnce(devhost::PluginProcess& plugin,
                              const pluginv2::CallResourceRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = plugin.resource().CallResource(&ctx, req);
  Answer answer;
  pluginv2::CallResourceResponse msg;
  bool first = true;
  while (reader->Read(&msg)) {
    if (first) answer.status = msg.code();
    first = false;
    answer.bytes += msg.body().size();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return base::Errorf("{}: gRPC status {}", req.path(), st.error_message());
  return answer;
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
  if (base::Error err = SeedRecords(*s->upstreams); !err.ok()) {
    s->error = err.Message();
    return s;
  }
  devhost::LaunchOptions launch;
  launch.executable = STRIDEWELL_BACKEND_EXE;
  // Every call logs two lines at Debug; keep a bounded tail of them.
  launch.max_kept_stderr_bytes = 1 << 20;
  for (auto& [name, value] : s->upstreams->PluginEnvironment())
    launch.env.emplace_back(name, value);
  auto plugin = devhost::PluginProcess::Launch(launch);
  if (!plugin.ok()) {
    s->error = plugin.error().Message();
    return s;
  }
  s->plugin = std::move(plugin).value();

  devhost::HostClient host(*s->upstreams, *s->plugin);
  devhost::CallOptions opts;
  base::Result<std::string> token = s->upstreams->MintIdToken(
      *s->upstreams->User("admin"), {.expires_in = std::chrono::hours(1)});
  if (!token.ok()) {
    s->error = token.error().Message();
    return s;
  }
  opts.id_token = *token;
  auto health = host.BuildRequest("GET", "/health", {}, opts);
  auto my = host.BuildRequest("GET", "/completion-records/my", {}, opts);
  if (!health.ok() || !my.ok()) {
    s->error = "cannot build the requests";
    return s;
  }
  s->health = std::move(health).value();
  s->my = std::move(my).value();
  // The first read builds the index and verifies the token; every later one is a hit.
  base::Result<Answer> warm = CallOnce(*s->plugin, s->my);
  if (!warm.ok() || warm->status != 200) {
    s->error = warm.ok() ? fmt::format("my-completions answered {}", warm->status)
                         : warm.error().Message();
  }
  return s;
}

// Set up on first use; the plugin and the upstreams are stopped at exit.
Stack& TheStack() {
  static Stack* stack = [] {
    Stack* s = StartStack();
    std::atexit([] {
      Stack& st = TheStack();
      st.plugin.reset();  // stops the child
      st.upstreams.reset();
    });
    return s;
  }();
  return *stack;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

// Times one call; false (with the benchmark skipped) on a failed call or a wrong status.
bool TimedCall(benchmark::State& state, const pluginv2::CallResourceRequest& req,
               std::vector<double>& us) {
  const Clock::time_point start = Clock::now();
  base::Result<Answer> a = CallOnce(*TheStack().plugin, req);
  const Clock::time_point end = Clock::now();
  if (!a.ok() || a->status != 200) {
    state.SkipWithError(a.ok() ? "unexpected status" : a.error().Message().c_str());
    return false;
  }
  us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  return true;
}

bool Ready(benchmark::State& state) {
  Stack& s = TheStack();
  if (!s.error.empty() || !s.plugin) {
    state.SkipWithError(s.error.empty() ? "no plugin" : s.error.c_str());
    return false;
  }
  return true;
}

void Run(benchmark::State& state, const pluginv2::CallResourceRequest& req) {
  if (!Ready(state)) return;
  std::vector<double> us;
  for (auto _ : state) {
    if (!TimedCall(state, req, us)) return;
  }
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

void BM_HealthThroughHandshake(benchmark::State& state) { Run(state, TheStack().health); }
BENCHMARK(BM_HealthThroughHandshake)->UseRealTime();

void BM_MyCompletionsHitThroughHandshake(benchmark::State& state) { Run(state, TheStack().my); }
BENCHMARK(BM_MyCompletionsHitThroughHandshake)->UseRealTime();

// One iteration is a "/health" call and a my-completions call, in turn.
void BM_MyCompletionsOverHealth(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<double> health;
  std::vector<double> my;
  for (auto _ : state) {
    if (!TimedCall(state, TheStack().health, health)) return;
    if (!TimedCall(state, TheStack().my, my)) return;
  }
  const double health_p50 = Percentile(health, 0.5);
  const double my_p50 = Percentile(my, 0.5);
  state.counters["health_p50_us"] = health_p50;
  state.counters["my_p50_us"] = my_p50;
  state.counters["my_over_health_p50"] = health_p50 > 0 ? my_p50 / health_p50 : 0;
}
BENCHMARK(BM_MyCompletionsOverHealth)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
