#include "sdk/backend/app/observability.h"

#include <memory>
#include <mutex>

#include "sdk/backend/log/log.h"
#include "sdk/backend/tracing/tracing_setup.h"
#include "sdk/build/buildinfo/buildinfo.h"
#include "sdk/internal/profiling/profiling.h"
#include "sdk/internal/standalone/standalone.h"

namespace sdk::app {

namespace {
std::mutex setup_mu;
// The running trace export; kept for the life of the process (spans may end during exit).
tracing::TracingSetup* current_setup = nullptr;  // guarded by setup_mu
}  // namespace

void StartProfiler(const std::string& plugin_id) {
  const log::Logger& logger = log::DefaultLogger();
  profiling::ProfilingConfig cfg =
      profiling::ProfilingConfigFromEnv(plugin_id, standalone::ProcessEnv, logger);
  // Serves for the life of the process; never destroyed, like the process's other listeners.
  static profiling::ProfilingServer* server = nullptr;
  if (server == nullptr) server = profiling::ProfilingServer::Start(cfg, logger).release();
}

base::Error SetupTracing(const std::string& service_name,
                         const base::tracing::Attributes& attributes) {
  std::string version;
  if (base::Result<buildinfo::Info> info = buildinfo::GetBuildInfo(); info.ok()) {
    version = info->version;
  }
  std::unique_ptr<tracing::TracingSetup> setup =
      tracing::TracingSetup::Start({.service_name = service_name,
                                    .service_version = version,
                                    .resource_attributes = attributes,
                                    .env = tracing::ReadTracingEnv(standalone::ProcessEnv)});
  base::tracing::SetDefaultTracer(setup->tracer());
  std::lock_guard<std::mutex> g(setup_mu);
  delete current_setup;
  current_setup = setup.release();
  return {};
}

base::Error ShutdownTracing(const base::Context& ctx) {
  tracing::TracingSetup* setup = nullptr;
  {
    std::lock_guard<std::mutex> g(setup_mu);
    setup = current_setup;
  }
  // The flush runs without the lock: it may wait for the network.
  if (setup != nullptr) return setup->Shutdown(ctx);
  return base::tracing::DefaultTracer().Shutdown(ctx);
}

}  // namespace sdk::app
