/*
 * Turns the tracing variables of the environment into a running trace export. ParsePropagation and
 * ChooseSampler interpret the strings that ReadTracingEnv collected, and Start wires the results:
 * the exporter feeds from a batch processor, and the tracer gets that processor and the sampler.
 * Unusable propagation or sampler text doesn't make Start fail; it is logged and replaced by a
 * default. Without an address the processor and the remote sampler stay null, so the other methods
 * test for that. Call Shutdown before dropping the setup, as the destructor's body stops the
 * remote sampler but passes no deadline for a flush.
 */
#include "sdk/backend/tracing/tracing_setup.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "sdk/backend/tracing/otlp_exporter.h"

namespace sdk::tracing {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a number only if it fills the whole trimmed text: " 0.5 " parses, while "half", "1x" and
// "" give nullopt. from_chars stops without error at trailing text, hence the check of ptr. It
// also reads "nan", which would slip through range checks such as `< 0 || > 1` because both
// comparisons are false.
std::optional<double> ParseNumber(std::string_view text) {
  std::string t = Trim(text);
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::shared_ptr<const base::tracing::Sampler> ParentBased() {
  return base::tracing::ParentBasedRatioSampler(1.0);
}

}  // namespace

TracingEnv ReadTracingEnv(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  // Values meet fields by position, so this order must follow the declaration of TracingEnv; all
  // six are strings, and a swap would still compile.
  return TracingEnv{get(kOtlpAddressEnv),  get(kOtlpPropagationEnv),  get(kSamplerTypeEnv),
                    get(kSamplerParamEnv), get(kSamplerRemoteURLEnv), get(kPluginVersionEnv)};
}

unsigned ParsePropagation(std::string_view list, const log::Logger& logger) {
  unsigned mask = 0;
  size_t pos = 0;
  // `<=` admits the empty piece of an empty list or after a trailing comma; pos then passes the
  // size and the loop ends. "jaeger,,b3" has 10 characters and is cut at 0-6, 7-7 and 8-10: one
  // known name, one skipped piece, one warning.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string name = Lower(Trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (name.empty()) continue;
    if (name == "w3c") {
      mask |= base::tracing::kPropagateW3C;
    } else if (name == "jaeger") {
      mask |= base::tracing::kPropagateJaeger;
    } else {
      logger.Warn("Unknown trace propagation ignored", "propagation", name);
    }
  }
  return mask == 0 ? base::tracing::kPropagateW3C : mask;
}

SamplerChoice ChooseSampler(const TracingEnv& env, const std::string& service_name,
                            const log::Logger& logger) {
  // Case counts here, unlike in the propagation list: "Const" ends at the unknown-type warning.
  const std::string type = Trim(env.sampler_type);
  if (type.empty()) return {ParentBased(), nullptr};
  const std::optional<double> param = ParseNumber(env.sampler_param);
  auto bad_param = [&](std::string_view why) {
    logger.Warn("Invalid tracing sampler parameter, sampling as the caller does", "samplerType",
                type, "samplerParam", env.sampler_param, "error", std::string(why));
    return SamplerChoice{ParentBased(), nullptr};
  };
  using base::tracing::LocalParentOrSampler;
  if (type == "const") {
    if (!param || (*param != 0 && *param != 1)) return bad_param("const takes 0 or 1");
    return {LocalParentOrSampler(*param == 1 ? base::tracing::AlwaysOnSampler()
                                             : base::tracing::AlwaysOffSampler()),
            nullptr};
  }
  if (type == "probabilistic") {
    if (!param || *param < 0 || *param > 1) return bad_param("probabilistic takes a ratio 0 to 1");
    return {LocalParentOrSampler(base::tracing::TraceIDRatioSampler(*param)), nullptr};
  }
  if (type == "rateLimiting") {
    if (!param || *param < 0) return bad_param("rateLimiting takes spans per second, 0 or more");
    return {LocalParentOrSampler(base::tracing::RateLimitingSampler(*param)), nullptr};
  }
  if (type == "remote") {
    if (!param || *param < 0 || *param > 1) {
      return bad_param("remote takes a fallback ratio 0 to 1");
    }
    const std::string url = Trim(env.sampler_remote_url);
    if (url.empty()) {
      return bad_param(fmt::format("remote needs {}", kSamplerRemoteURLEnv));
    }
    // The sampler is returned twice, wrapped for decisions and bare so that TracingSetup can start
    // and stop it. The callback copies the logger because it outlives this call.
    auto remote =
        std::make_shared<base::tracing::RemoteSampler>(base::tracing::RemoteSamplerOptions{
            .url = url,
            .service = service_name,
            .fallback_ratio = *param,
            .on_error = [logger](const base::Error& err) {
              logger.Warn("Remote sampling strategy unavailable, sampling the fallback ratio",
                          "error", err);
            }});
    return {LocalParentOrSampler(remote), remote};
  }
  logger.Warn("Unknown tracing sampler type, sampling as the caller does", "samplerType", type);
  return {ParentBased(), nullptr};
}

std::unique_ptr<TracingSetup> TracingSetup::Start(TracingSetupOptions options) {
  const log::Logger logger = options.logger ? *options.logger : log::DefaultLogger();
  std::unique_ptr<TracingSetup> setup(new TracingSetup());
  // Comes before the address check, so the configured header formats apply even with export off.
  base::tracing::SetPropagators(ParsePropagation(options.env.propagation, logger));
  const std::string address = Trim(options.env.address);
  if (address.empty()) return setup;  // nothing leaves the process

  const std::string version =
      options.env.plugin_version.empty() ? options.service_version : options.env.plugin_version;
  OtlpOptions otlp;
  otlp.address = address;
  otlp.resource.push_back({"service.name", options.service_name});
  if (!version.empty()) otlp.resource.push_back({"service.version", version});
  for (const auto& a : options.resource_attributes) otlp.resource.push_back(a);
  otlp.scope_name = options.service_name;
  otlp.scope_version = version;
  auto exporter = std::make_shared<OtlpExporter>(std::move(otlp));

  base::tracing::BatchOptions batch = options.batch;
  // A caller's own handler is kept.
  if (!batch.on_error) {
    batch.on_error = [logger](const base::Error& err, size_t spans) {
      logger.Debug("Trace export failed", "error", err, "spans", static_cast<int64_t>(spans));
    };
  }
  setup->processor_ = std::make_shared<base::tracing::BatchProcessor>(exporter, std::move(batch));
  SamplerChoice choice = ChooseSampler(options.env, options.service_name, logger);
  setup->remote_ = choice.remote;
  // remote_ shares the object inside the wrapped sampler, so the tracer sees the strategies this
  // one fetches.
  if (setup->remote_) setup->remote_->Start();
  setup->tracer_ = base::tracing::Tracer(
      {.sampler = std::move(choice.sampler), .processors = {setup->processor_}});
  logger.Debug("Trace export enabled", "address", address);
  return setup;
}

// Runs after Shutdown too, so Stop must bear a second call.
TracingSetup::~TracingSetup() {
  if (remote_) remote_->Stop();
}

base::tracing::BatchStats TracingSetup::Stats() const {
  return processor_ ? processor_->Stats() : base::tracing::BatchStats{};
}

base::Error TracingSetup::Shutdown(const base::Context& ctx) {
  if (remote_) remote_->Stop();
  return tracer_.Shutdown(ctx);
}

}  // namespace sdk::tracing
