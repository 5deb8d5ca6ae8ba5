// The process's trace export as the environment configures it: an OTLP exporter behind a
// batching processor when "QZ_INSTANCE_OTLP_ADDRESS" is set and not empty, the sampler of
// "QZ_INSTANCE_OTLP_SAMPLER_TYPE" and "QZ_INSTANCE_OTLP_SAMPLER_PARAM", and the header formats
// of "QZ_INSTANCE_OTLP_PROPAGATION". Bad values are logged and fall back (see each function).
//
//   TracingEnv env = ReadTracingEnv(getenv_fn);
//   ASSIGN_OR_RETURN(auto setup, TracingSetup::Start({.service_name = "norvale-stridewell-app",
//                                                     .service_version = "2.25.0", .env = env}));
//   base::tracing::SetDefaultTracer(setup->tracer());
//   ...
//   setup->Shutdown(ctx);  // the final flush, within the context's deadline
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/tracing.h"
#include "base/tracing_batch.h"
#include "base/tracing_samplers.h"
#include "sdk/backend/log/log.h"

namespace sdk::tracing {

inline constexpr char kOtlpAddressEnv[] = "QZ_INSTANCE_OTLP_ADDRESS";
inline constexpr char kOtlpPropagationEnv[] = "QZ_INSTANCE_OTLP_PROPAGATION";
inline constexpr char kSamplerTypeEnv[] = "QZ_INSTANCE_OTLP_SAMPLER_TYPE";
inline constexpr char kSamplerParamEnv[] = "QZ_INSTANCE_OTLP_SAMPLER_PARAM";
inline constexpr char kSamplerRemoteURLEnv[] = "QZ_INSTANCE_OTLP_SAMPLER_REMOTE_URL";
inline constexpr char kPluginVersionEnv[] = "QZ_PLUGIN_VERSION";

// The tracing variables as read at start (absent and empty read the same).
struct TracingEnv {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  std::string sampler_param;
  std::string sampler_remote_url;
  std::string plugin_version;
};
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
TracingEnv ReadTracingEnv(const Getenv& getenv);

// The propagator bit set for a comma-separated list of "w3c" and "jaeger" (any case, spaces
// around names ignored). Unknown names are logged at Warn and ignored; an empty list, or one
// with no known name, means W3C alone.
unsigned ParsePropagation(std::string_view list, const log::Logger& logger);

// The sampler for a type and parameter:
//   unset        parent-based: follows the caller's sampled flag, samples roots
//   "const"      parameter 1 samples everything, 0 nothing
//   "probabilistic"  the parameter (0 to 1) is the ratio of trace IDs sampled
//   "rateLimiting"   the parameter is spans per second
//   "remote"     strategies fetched from `remote_url`; meanwhile the parameter as a ratio
// Every type but the unset one decides for root spans and spans whose parent came from
// another process; a span whose parent is in this process follows it. An unknown type, a bad
// parameter or "remote" without a URL is logged at Warn and gives the parent-based sampler.
struct SamplerChoice {
  std::shared_ptr<const base::tracing::Sampler> sampler;
  std::shared_ptr<base::tracing::RemoteSampler> remote;  // not started; set for "remote"
};
SamplerChoice ChooseSampler(const TracingEnv& env, const std::string& service_name,
                            const log::Logger& logger);

struct TracingSetupOptions {
  std::string service_name;
  std::string service_version;                    // used when "QZ_PLUGIN_VERSION" is empty
  base::tracing::Attributes resource_attributes;  // beside service.name and service.version
  TracingEnv env;
  base::tracing::BatchOptions batch;
  std::optional<log::Logger> logger;  // default: the process's logger
};

class TracingSetup {
 public:
  // Sets the process-wide propagators and, when the address is set, builds the exporter, the
  // processor and the sampler (starting a remote sampler's refresh thread).
  static std::unique_ptr<TracingSetup> Start(TracingSetupOptions options);
  ~TracingSetup();

  // The tracer to install; one that records nothing when export is off.
  const base::tracing::Tracer& tracer() const { return tracer_; }
  bool exporting() const { return processor_ != nullptr; }
  // The batch processor's counts (zero when export is off).
  base::tracing::BatchStats Stats() const;
  // Stops the remote sampler and shuts the tracer down (the final flush) within `ctx`.
  base::Error Shutdown(const base::Context& ctx);

 private:
  TracingSetup() = default;
  base::tracing::Tracer tracer_;
  std::shared_ptr<base::tracing::BatchProcessor> processor_;
  std::shared_ptr<base::tracing::RemoteSampler> remote_;
};

}  // namespace sdk::tracing
