// Start and end of the process's observability facilities around serving: the profiling
// endpoint and the tracer. Both are seams: the profiler is not part of this program, and the
// trace exporter plugs into `SetupTracing` when it exists; until then the process-wide tracer
// records nothing.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tracing.h"

namespace sdk::app {

// Starts the profiling endpoint when the environment enables it (nothing in this program).
void StartProfiler(const std::string& plugin_id);

// Sets up the process-wide tracer for `service_name` with `attributes` on every span.
base::Error SetupTracing(const std::string& service_name,
                         const base::tracing::Attributes& attributes);

// Flushes and stops the process-wide tracer within the context's deadline.
base::Error ShutdownTracing(const base::Context& ctx);

}  // namespace sdk::app
