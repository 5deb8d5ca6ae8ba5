// The profiling endpoint: an HTTP listener on 127.0.0.1 only, started when the environment asks
// for it, serving
//   /debug/pprof/profile?seconds=N   a CPU profile of the next N seconds (default 30, at most
//                                    300), in the pprof format
//   /debug/pprof/heap?seconds=N      the allocations of the next N seconds (default 10) still in
//                                    use at their end, in the pprof heap format; needs tcmalloc
//                                    as the allocator (preloaded, or linked by a build option)
//   /debug/pprof/threads             the process's threads: ID, name, user and system CPU seconds
//   /debug/pprof/                    this list
// One profile runs at a time; a second request meanwhile is answered 409.
//
//   ProfilingConfig cfg = ProfilingConfigFromEnv("norvale-stridewell-app", getenv_fn, logger);
//   std::unique_ptr<ProfilingServer> server = ProfilingServer::Start(cfg, logger);  // null: off
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/backend/log/log.h"

namespace sdk::profiling {

struct ProfilingConfig {
  bool enabled = false;
  int port = 6060;  // 0 picks a free port (tests)
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Enabled by "QZ_PLUGIN_PROFILING_ENABLED" "true" or by "QZ_PLUGINS_PROFILER" equal to the
// plugin ID; the port from "QZ_PLUGIN_PROFILING_PORT", else "QZ_PLUGINS_PROFILER_PORT", else
// 6060. A port that is not a number from 1 to 65535 is logged at Warn and leaves the endpoint
// off. "QZ_PLUGIN_PROFILING_BLOCK_RATE" and "QZ_PLUGIN_PROFILING_MUTEX_RATE" are noted at Debug:
// this process has no blocking or lock-contention profiles for them to tune.
ProfilingConfig ProfilingConfigFromEnv(const std::string& plugin_id, const Getenv& getenv,
                                       const log::Logger& logger);

class ProfilingServer {
 public:
  // Null when `config` is off, or when the port cannot be bound (logged at Warn).
  static std::unique_ptr<ProfilingServer> Start(const ProfilingConfig& config,
                                                const log::Logger& logger);
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  int port() const { return port_; }

 private:
  struct Impl;
  ProfilingServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The thread list as served: one line per thread, "<tid> <name> user=<s>s system=<s>s".
std::string ThreadList();

}  // namespace sdk::profiling
