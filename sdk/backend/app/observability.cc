#include "sdk/backend/app/observability.h"

namespace sdk::app {

void StartProfiler(const std::string& /*plugin_id*/) {}

base::Error SetupTracing(const std::string& /*service_name*/,
                         const base::tracing::Attributes& /*attributes*/) {
  // No span exporter exists yet, so the default tracer (which records nothing) stays in place;
  // the exporter is installed here with base::tracing::SetDefaultTracer once it is available.
  return {};
}

base::Error ShutdownTracing(const base::Context& ctx) {
  return base::tracing::DefaultTracer().Shutdown(ctx);
}

}  // namespace sdk::app
