// Load on one gRPC server: sequential latency and closed-loop throughput of CheckHealth and
// CallResource, with the server's CPU time per call read from /proc.
//
//   bench::CallSet calls = bench::HostLikeCalls();
//   auto seq = bench::MeasureSequential(channel, bench::Method::kCallResource, calls,
//                                       {.warmup_calls = 300, .calls = 3000});
//   auto tp = bench::MeasureThroughput(channel, pid, bench::Method::kCallResource, calls,
//                                      {.inflight = 64, .duration = 1500ms});
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pluginv2/backend.pb.h"

namespace bench {

enum class Method { kCheckHealth, kCallResource };
// "checkHealth", "callResource".
std::string_view MethodName(Method m);

// The requests sent: what the host sends for a health check and for GET "/health" of this
// app (organisation, user, app settings, host configuration, user agent, a few headers).
struct CallSet {
  pluginv2::CheckHealthRequest check_health;
  pluginv2::CallResourceRequest call_resource;
};
CallSet HostLikeCalls();

struct SequentialOptions {
  int warmup_calls = 300;
  int calls = 3000;
  std::chrono::milliseconds call_timeout{5000};
  // Stops early (with what it has) past this much time.
  std::chrono::milliseconds max_time{60000};
  // Interleaved runs take turns after this many calls on each server.
  int batch = 20;
};
struct SequentialResult {
  int calls = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};
// Calls one after the other; every answer is checked (CheckHealth OK; CallResource status 200
// with the body {"status":"ok"}). The first wrong answer or failed call is the error.
base::Result<SequentialResult> MeasureSequential(const std::shared_ptr<grpc::Channel>& channel,
                                                 Method method, const CallSet& calls,
                                                 const SequentialOptions& options);
// The same on several servers at once, taking turns every `batch` calls, so that a busy
// phase of a shared machine falls on all of them alike. One result per channel, in order.
base::Result<std::vector<SequentialResult>> MeasureSequentialInterleaved(
    const std::vector<std::shared_ptr<grpc::Channel>>& channels, Method method,
    const CallSet& calls, const SequentialOptions& options);

struct ThroughputOptions {
  int inflight = 1;
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds duration{1500};
  std::chrono::milliseconds call_timeout{5000};
  // A bound on calls started, whatever the time.
  uint64_t max_calls = 20'000'000;
};
struct ThroughputResult {
  int inflight = 0;
  uint64_t calls = 0;  // completed within the measured window
  double seconds = 0;
  double calls_per_s = 0;
  double server_cpu_us_per_call = 0;
  double client_cpu_us_per_call = 0;
  // The server's resident memory at the end of the window, and its peak so far.
  double server_rss_kib = 0;
  double server_peak_rss_kib = 0;
};
// Keeps `inflight` calls running with the callback client API (a finished call starts the
// next) and counts completions over the measured window after the warm-up. Any failed call or
// wrong answer makes the result an error.
base::Result<ThroughputResult> MeasureThroughput(const std::shared_ptr<grpc::Channel>& channel,
                                                 pid_t server_pid, Method method,
                                                 const CallSet& calls,
                                                 const ThroughputOptions& options);

// The same closed loop driven by the Go client (bench/goclient): `go_client` opens its own
// grpc-go connection to the Unix socket `address`, as the host does, and reports the calls,
// its own CPU time and the server's over the measured window. `request_file` holds the
// serialized request of `method` (WriteRequestFile). Memory figures are left at 0.
base::Result<ThroughputResult> MeasureThroughputWithGoClient(const std::string& go_client,
                                                             const std::string& address,
                                                             pid_t server_pid, Method method,
                                                             const std::string& request_file,
                                                             const ThroughputOptions& options);
// Writes the request of `method` from `calls`, serialized, to `path`.
base::Error WriteRequestFile(const CallSet& calls, Method method, const std::string& path);

// User plus system CPU time of a process (all its threads, also ended ones), in seconds.
base::Result<double> ProcessCpuSeconds(pid_t pid);

// Resident memory of a process (VmRSS and VmHWM of /proc/<pid>/status), in KiB.
struct ResidentMemory {
  double rss_kib = 0;
  double peak_kib = 0;
};
base::Result<ResidentMemory> ProcessResidentMemory(pid_t pid);

// Time the live threads of a process have spent running and waiting for a CPU, in seconds,
// from /proc/<pid>/task/*/schedstat. The wait shows how much a busy machine delayed it.
struct SchedTimes {
  double running = 0;
  double waiting = 0;
};
base::Result<SchedTimes> ProcessSchedTimes(pid_t pid);

}  // namespace bench
