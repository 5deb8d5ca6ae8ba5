// Start and end of the process's observability facilities around serving: the profiling
// endpoint and the trace export, both configured by the environment.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tracing.h"

namespace sdk::app {

// Starts the profiling endpoint when the environment enables it; a failure to listen is
// logged and the plugin serves on without it.
void StartProfiler(const std::string& plugin_id);

// Sets up the process-wide tracer for `service_name` from the tracing variables, with
// `attributes` among the resource attributes; nothing is exported while
// "QZ_INSTANCE_OTLP_ADDRESS" is unset or empty.
base::Error SetupTracing(const std::string& service_name,
                         const base::tracing::Attributes& attributes);

// Flushes and stops the process-wide tracer within the context's deadline.
base::Error ShutdownTracing(const base::Context& ctx);

}  // namespace sdk::app
