// The load driver: starts the plugin executable (and, when given, an earlier build of it and
// the Go peer) as the host does and the gRPC floor servers, drives the same calls at each over
// its Unix socket in interleaved rounds, and writes the figures as JSON (scripts/bench turns
// them into ratios against the floor and the peer).
//
//   load_driver calls --plugin P [--baseline B] [--go-peer G] --floor-sync S --floor-callback C
//               [--floor-queue Q] [--rounds 3]
//               [--seq-calls 3000] [--warmup-calls 300] [--inflight 1,8,64]
//               [--duration-ms 1500] [--warmup-ms 300] [--methods callResource,checkHealth]
//               [--throughput-methods callResource,checkHealth]
//               [--go-client G [--go-client-inflight 64]] [--out FILE]
//   load_driver startup --plugin P [--go-peer G] [--floor-callback C] [--starts 40] [--out FILE]
//               [--strace /usr/bin/strace --trace-out FILE]
//
// With --go-client, the throughput figures at the --go-client-inflight counts are taken once
// more with the Go client (keys "<method>.goclient<k>."), which drives each server over its own
// grpc-go connection as the host does, beside those of the C++ callback client.
//
// Every figure is the median over the rounds; each round visits the servers in a rotated
// order, so slow phases of a shared machine spread over all of them. Exits 1 when a server
// cannot be started or answers a call wrongly.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "bench/child_process.h"
#include "bench/load.h"
#include "bench/server_target.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string command;
  std::map<std::string, std::string> flags;

  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = flags.find(name);
    return it == flags.end() ? fallback : it->second;
  }
  base::Result<int> Int(const std::string& name, int fallback) const {
    auto it = flags.find(name);
    if (it == flags.end()) return fallback;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || v < 0 || v > 100'000'000) {
      return base::Errorf("--{} wants a non-negative integer, not \"{}\"", name, it->second);
    }
    return static_cast<int>(v);
  }
};

base::Result<Args> ParseArgs(int argc, char** argv) {
  Args args;
  if (argc < 2) return base::Errorf("usage: {} calls|startup --flag value ...", argv[0]);
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return base::Errorf("bad argument \"{}\"", a);
    args.flags[a.substr(2)] = argv[++i];
  }
  return args;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

base::Result<std::vector<bench::Method>> ParseMethods(const std::string& s) {
  std::vector<bench::Method> out;
  for (const std::string& m : SplitComma(s)) {
    if (m == "callResource") {
      out.push_back(bench::Method::kCallResource);
    } else if (m == "checkHealth") {
      out.push_back(bench::Method::kCheckHealth);
    } else {
      return base::Errorf("unknown method \"{}\"", m);
    }
  }
  return out;
}

// A throughput load: calls kept in flight, from the C++ callback client or the Go client.
struct Load {
  int inflight;
  bool go_client;
};

// The counts of flag `name` (comma-separated, 1 to 4096), as loads of one client.
base::Result<std::vector<Load>> ParseLoads(const Args& args, const std::string& name,
                                           const std::string& fallback, bool go_client) {
  std::vector<Load> out;
  for (const std::string& k : SplitComma(args.Get(name, fallback))) {
    int v = std::atoi(k.c_str());
    if (v <= 0 || v > 4096) return base::Errorf("bad --{} value \"{}\"", name, k);
    out.push_back({v, go_client});
  }
  return out;
}

// The plugin, an earlier build of it and the Go peer start as the host starts a plugin; the
// floors take their socket path as an argument.
bool IsLaunchedLikeAPlugin(std::string_view name) {
  return name == "plugin" || name == "baseline" || name == "go-peer";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// A private directory for sockets and traces, removed at exit.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "stridewell-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteMedians(base::JsonWriter& w, const std::map<std::string, std::vector<double>>& values) {
  w.BeginObject();
  for (const auto& [key, v] : values) {
    w.Key(key);
    w.Double(Median(v));
  }
  w.Key("rounds");
  w.Int(values.empty() ? 0 : static_cast<int64_t>(values.begin()->second.size()));
  w.EndObject();
}

base::Error WriteOutput(const std::string& path, const std::string& json) {
  if (path.empty() || path == "-") {
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return {};
  }
  std::ofstream out(path);
  out << json << "\n";
  if (!out) return base::Errorf("cannot write {}", path);
  return {};
}

// --- calls -----------------------------------------------------------------------------------

base::Error RunCalls(const Args& args) {
  struct Spec {
    std::string name;
    std::string exe;
  };
  std::vector<Spec> specs;
  for (const char* name :
       {"plugin", "baseline", "go-peer", "floor-sync", "floor-callback", "floor-queue"}) {
    std::string exe = args.Get(name);
    if (!exe.empty()) specs.push_back({name, exe});
  }
  if (specs.empty()) {
    return base::Errorf(
        "name at least one of --plugin, --baseline, --go-peer, --floor-sync, --floor-callback, "
        "--floor-queue");
  }

  ASSIGN_OR_RETURN(int rounds, args.Int("rounds", 3));
  ASSIGN_OR_RETURN(int seq_calls, args.Int("seq-calls", 3000));
  ASSIGN_OR_RETURN(int warmup_calls, args.Int("warmup-calls", 300));
  ASSIGN_OR_RETURN(int duration_ms, args.Int("duration-ms", 1500));
  ASSIGN_OR_RETURN(int warmup_ms, args.Int("warmup-ms", 300));
  ASSIGN_OR_RETURN(auto seq_methods, ParseMethods(args.Get("methods", "callResource,checkHealth")));
  ASSIGN_OR_RETURN(auto tp_methods,
                   ParseMethods(args.Get("throughput-methods", "callResource,checkHealth")));
  // The throughput loads: every count from the C++ callback client, then the Go client's.
  ASSIGN_OR_RETURN(std::vector<Load> loads, ParseLoads(args, "inflight", "1,8,64", false));
  const std::string go_client = args.Get("go-client");
  if (!go_client.empty()) {
    ASSIGN_OR_RETURN(std::vector<Load> go_loads,
                     ParseLoads(args, "go-client-inflight", "64", true));
    loads.insert(loads.end(), go_loads.begin(), go_loads.end());
  }
  const bool any_go_load =
      std::any_of(loads.begin(), loads.end(), [](const Load& l) { return l.go_client; });
  if (rounds == 0) rounds = 1;

  TempDir dir;
  if (dir.path().empty()) return base::Errorf("cannot create a temporary directory");
  std::vector<std::unique_ptr<bench::ServerTarget>> targets;
  for (const Spec& s : specs) {
    base::Result<std::unique_ptr<bench::ServerTarget>> t =
        IsLaunchedLikeAPlugin(s.name) ? bench::StartPlugin(s.exe, s.name)
                                      : bench::StartFloor(s.name, s.exe, dir.path());
    if (!t.ok()) return base::Errorf("start {}: {}", s.name, t.error());
    std::fprintf(stderr, "load_driver: %s started (pid %d)\n", s.name.c_str(), (*t)->pid());
    targets.push_back(std::move(t).value());
  }

  const bench::CallSet calls = bench::HostLikeCalls();
  auto request_file = [&](bench::Method m) {
    return dir.path() + "/" + std::string(bench::MethodName(m)) + ".request";
  };
  if (any_go_load) {
    for (bench::Method m : tp_methods) {
      RETURN_IF_ERROR(bench::WriteRequestFile(calls, m, request_file(m)));
    }
  }
  // target -> figure key ("callResource.seq.p50_us", ...) -> value per round.
  std::map<std::string, std::map<std::string, std::vector<double>>> figures;
  // Per-round ratios of the plugin to each reference, by reference and figure key: "best-floor"
  // is the better of the sync and callback floors.
  std::map<std::string, std::map<std::string, std::vector<double>>> ratios;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  channels.reserve(targets.size());
  for (auto& t : targets) channels.push_back(t->channel());
  for (int round = 0; round < rounds; ++round) {
    // Sequential calls take turns between the servers every few calls.
    for (bench::Method m : seq_methods) {
      if (seq_calls == 0) break;
      const std::string prefix = std::string(bench::MethodName(m)) + ".seq.";
      auto r = bench::MeasureSequentialInterleaved(
          channels, m, calls, {.warmup_calls = warmup_calls, .calls = seq_calls});
      if (!r.ok()) return base::Errorf("sequential {}: {}", bench::MethodName(m), r.error());
      for (size_t i = 0; i < targets.size(); ++i) {
        const bench::SequentialResult& res = (*r)[i];
        auto& fig = figures[targets[i]->name()];
        fig[prefix + "p50_us"].push_back(res.p50_us);
        fig[prefix + "p99_us"].push_back(res.p99_us);
        fig[prefix + "mean_us"].push_back(res.mean_us);
        std::fprintf(stderr, "load_driver: round %d %s %s sequential p50 %.1f us p99 %.1f us\n",
                     round + 1, targets[i]->name().c_str(),
                     std::string(bench::MethodName(m)).c_str(), res.p50_us, res.p99_us);
      }
    }
    // Each throughput figure is taken on every server in turn (order rotated per round), so
    // the measurements compared with each other lie close together in time.
    for (bench::Method m : tp_methods) {
      const std::string method(bench::MethodName(m));
      for (const Load& load : loads) {
        const int k = load.inflight;
        const std::string prefix =
            method + (load.go_client ? ".goclient" : ".inflight") + std::to_string(k) + ".";
        const char* from = load.go_client ? ", Go client" : "";
        const bench::ThroughputOptions options{
            .inflight = k,
            .warmup = std::chrono::milliseconds(warmup_ms),
            .duration = std::chrono::milliseconds(std::max(duration_ms, 1))};
        for (size_t i = 0; i < targets.size(); ++i) {
          bench::ServerTarget& t = *targets[(i + static_cast<size_t>(round)) % targets.size()];
          auto& fig = figures[t.name()];
          auto r = load.go_client
                       ? bench::MeasureThroughputWithGoClient(go_client, t.address(), t.pid(), m,
                                                              request_file(m), options)
                       : bench::MeasureThroughput(t.channel(), t.pid(), m, calls, options);
          if (!r.ok()) {
            return base::Errorf("{} throughput {} at {}{}: {}", t.name(), method, k, from,
                                r.error());
          }
          fig[prefix + "calls_per_s"].push_back(r->calls_per_s);
          fig[prefix + "server_cpu_us_per_call"].push_back(r->server_cpu_us_per_call);
          fig[prefix + "client_cpu_us_per_call"].push_back(r->client_cpu_us_per_call);
          if (!load.go_client) {
            fig[prefix + "server_rss_kib"].push_back(r->server_rss_kib);
            fig[prefix + "server_peak_rss_kib"].push_back(r->server_peak_rss_kib);
          }
          std::fprintf(stderr,
                       "load_driver: round %d %s %s %d in flight%s: %.0f calls/s, server CPU "
                       "%.1f us/call\n",
                       round + 1, t.name().c_str(), method.c_str(), k, from, r->calls_per_s,
                       r->server_cpu_us_per_call);
        }
      }
    }
    // This round's ratios: latency and CPU figures compare with the lower floor, throughput
    // with the higher.
    auto plugin = figures.find("plugin");
    if (plugin == figures.end()) continue;
    auto last = [&](const char* server, const std::string& key) -> double {
      auto f = figures.find(server);
      if (f == figures.end()) return 0;
      auto v = f->second.find(key);
      return v == f->second.end() || v->second.empty() ? 0 : v->second.back();
    };
    for (const auto& [key, values] : plugin->second) {
      if (values.empty()) continue;
      // Times ("..._us") and CPU per call ("..._us_per_call").
      const std::string_view k = key;
      const bool lower_is_better =
          k.ends_with("_us") || k.ends_with("_us_per_call") || k.ends_with("_kib");
      const double p = values.back();
      for (const char* ref : {"floor-callback", "floor-queue", "go-peer", "baseline"}) {
        if (const double r = last(ref, key); r > 0) ratios[ref][key].push_back(p / r);
      }
      std::vector<double> floors;
      for (const char* floor : {"floor-sync", "floor-callback"}) {
        if (const double f = last(floor, key); f > 0) floors.push_back(f);
      }
      if (floors.empty()) continue;
      const double best = lower_is_better ? *std::min_element(floors.begin(), floors.end())
                                          : *std::max_element(floors.begin(), floors.end());
      ratios["best-floor"][key].push_back(p / best);
    }
  }

  std::string json;
  base::JsonWriter w(&json);
  w.BeginObject();
  w.Key("affinity_cpus");
  w.Int(AffinityCpuCount());
  w.Key("rounds");
  w.Int(rounds);
  w.Key("seq_calls");
  w.Int(seq_calls);
  w.Key("duration_ms");
  w.Int(duration_ms);
  w.Key("servers");
  w.BeginObject();
  for (auto& t : targets) {
    w.Key(t->name());
    WriteMedians(w, figures[t->name()]);
  }
  w.EndObject();
  // Medians of the per-round ratios: each compares measurements taken close together.
  for (const auto& [ref, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"best-floor", "ratios_to_best_floor"},
           {"floor-callback", "ratios_to_callback_floor"},
           {"floor-queue", "ratios_to_queue_floor"},
           {"go-peer", "ratios_to_go_peer"},
           {"baseline", "ratios_to_baseline"}}) {
    w.Key(key);
    WriteMedians(w, ratios[ref]);
  }
  w.EndObject();
  for (auto& t : targets) {
    std::string how = t->Stop();
    std::fprintf(stderr, "load_driver: %s stopped (%s)\n", t->name().c_str(), how.c_str());
  }
  return WriteOutput(args.Get("out"), json);
}

// --- startup ---------------------------------------------------------------------------------

struct StartTimes {
  std::vector<double> wall_ms;     // spawn to the handshake line's newline
  std::vector<double> running_ms;  // CPU time of the threads alive at the handshake line
  std::vector<double> waiting_ms;  // their time spent waiting for a CPU
};

// Starts `exe` `starts` times and times exec to the handshake line.
base::Result<StartTimes> TimeStarts(const std::string& name, const std::string& exe, int starts,
                                    const std::string& dir) {
  StartTimes out;
  const bool is_plugin = IsLaunchedLikeAPlugin(name);
  for (int i = 0; i < starts; ++i) {
    bench::SpawnOptions opts{.executable = exe};
    if (is_plugin) {
      opts.env = bench::HostEnvironment(dir);
    } else {
      opts.args = {dir + "/floor-" + std::to_string(i) + ".sock"};
    }
    ASSIGN_OR_RETURN(auto child, bench::ChildProcess::Spawn(opts));
    Clock::time_point at;
    base::Result<std::string> line = child->ReadFirstLine(std::chrono::seconds(20), &at);
    if (!line.ok()) return base::Errorf("{} start {}: {}", name, i + 1, line.error());
    ASSIGN_OR_RETURN(std::string address, bench::HandshakeAddress(*line));
    out.wall_ms.push_back(
        std::chrono::duration<double, std::milli>(at - child->spawned_at()).count());
    if (auto sched = bench::ProcessSchedTimes(child->pid()); sched.ok()) {
      out.running_ms.push_back(sched->running * 1e3);
      out.waiting_ms.push_back(sched->waiting * 1e3);
    }
    if (is_plugin) {
      auto channel = bench::DialUnix(address, std::chrono::seconds(5));
      bench::ShutdownPlugin(*child, channel.ok() ? *channel : nullptr);
    } else {
      child->Stop(SIGTERM, std::chrono::seconds(2));
    }
  }
  return out;
}

// One start of the plugin under strace, recording file and network system calls until it
// stops; the trace shows what the process touches before its handshake line.
base::Error TraceStart(const std::string& strace, const std::string& exe,
                       const std::string& trace_out, const std::string& dir) {
  bench::SpawnOptions opts{
      .executable = strace,
      .args = {"-f", "-qq", "-s", "256", "-e", "trace=%file,%network,write", "-o", trace_out, exe},
      .env = bench::HostEnvironment(dir)};
  ASSIGN_OR_RETURN(auto child, bench::ChildProcess::Spawn(opts));
  base::Result<std::string> line = child->ReadFirstLine(std::chrono::seconds(30));
  if (!line.ok()) return base::Errorf("traced start: {}", line.error());
  ASSIGN_OR_RETURN(std::string address, bench::HandshakeAddress(*line));
  auto channel = bench::DialUnix(address, std::chrono::seconds(5));
  bench::ShutdownPlugin(*child, channel.ok() ? *channel : nullptr);
  return {};
}

base::Error RunStartup(const Args& args) {
  ASSIGN_OR_RETURN(int starts, args.Int("starts", 40));
  if (starts == 0) starts = 1;
  std::vector<std::pair<std::string, std::string>> specs;
  if (!args.Get("plugin").empty()) specs.push_back({"plugin", args.Get("plugin")});
  if (!args.Get("go-peer").empty()) specs.push_back({"go-peer", args.Get("go-peer")});
  if (!args.Get("floor-callback").empty()) {
    specs.push_back({"floor-callback", args.Get("floor-callback")});
  }
  if (specs.empty()) return base::Errorf("name --plugin, --go-peer and/or --floor-callback");
  TempDir dir;
  if (dir.path().empty()) return base::Errorf("cannot create a temporary directory");

  std::string json;
  base::JsonWriter w(&json);
  w.BeginObject();
  w.Key("starts");
  w.Int(starts);
  w.Key("servers");
  w.BeginObject();
  for (const auto& [name, exe] : specs) {
    ASSIGN_OR_RETURN(StartTimes times, TimeStarts(name, exe, starts, dir.path()));
    const std::vector<double>& ms = times.wall_ms;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    w.Key(name);
    w.BeginObject();
    w.Key("median_ms");
    w.Double(Median(ms));
    w.Key("min_ms");
    w.Double(sorted.front());
    w.Key("p90_ms");
    w.Double(sorted[std::min(sorted.size() - 1, (sorted.size() * 9 + 9) / 10 - 1)]);
    w.Key("max_ms");
    w.Double(sorted.back());
    w.Key("cpu_median_ms");
    w.Double(Median(times.running_ms));
    w.Key("cpu_wait_median_ms");
    w.Double(Median(times.waiting_ms));
    w.EndObject();
    std::fprintf(stderr, "load_driver: %s exec to handshake line: median %.2f ms over %d starts\n",
                 name.c_str(), Median(ms), starts);
  }
  w.EndObject();
  w.EndObject();

  const std::string strace = args.Get("strace");
  if (!strace.empty() && !args.Get("plugin").empty()) {
    const std::string trace_out = args.Get("trace-out");
    if (trace_out.empty()) return base::Errorf("--strace needs --trace-out");
    RETURN_IF_ERROR(TraceStart(strace, args.Get("plugin"), trace_out, dir.path()));
  }
  return WriteOutput(args.Get("out"), json);
}

}  // namespace

int main(int argc, char** argv) {
  // A server that goes away mid-call must not end the driver through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  base::Result<Args> args = ParseArgs(argc, argv);
  if (!args.ok()) {
    std::fprintf(stderr, "load_driver: %s\n", args.error().Message().c_str());
    return 2;
  }
  base::Error err;
  if (args->command == "calls") {
    err = RunCalls(*args);
  } else if (args->command == "startup") {
    err = RunStartup(*args);
  } else {
    std::fprintf(stderr, "load_driver: unknown command \"%s\" (calls or startup)\n",
                 args->command.c_str());
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "load_driver: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
