// The middlewares that describe each call: contextual log fields, a span, the request counter
// and the two request log lines.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include "sdk/backend/contextual_metadata.h"
#include "sdk/backend/duration_text.h"
#include "sdk/backend/middleware.h"

namespace sdk::backend {

namespace {

using base::tracing::Attribute;
using base::tracing::Span;

// Collects the fields that describe the call and attaches them to the context handed to next, so
// code further in can log them without knowing about the call.
class ContextualLoggerMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    log::Fields fields;
    fields.reserve(8);
    if (const PluginContext* pc = call.plugin_context) {
      fields.push_back({"pluginId", pc->plugin_id});
      fields.push_back({"pluginVersion", pc->plugin_version});
    }
    if (std::optional<Endpoint> e = EndpointFromContext(ctx)) {
      fields.push_back({"endpoint", EndpointName(*e)});
    }
    // This is the span already in the incoming context; the default chain starts its own span
    // further in. Without a valid trace id the field is left out instead of logged empty.
    const base::tracing::SpanContext sc = base::tracing::SpanFromContext(ctx).context();
    if (sc.trace_id.IsValid()) fields.push_back({"traceId", sc.trace_id.Hex()});
    if (const PluginContext* pc = call.plugin_context; pc && pc->data_source_instance_settings) {
      fields.push_back({"dsName", pc->data_source_instance_settings->name});
      fields.push_back({"dsUid", pc->data_source_instance_settings->uid});
      // The user name goes with data source calls only, because this test sits inside the settings
      // branch.
      if (pc->user) fields.push_back({"uname", pc->user->name});
    }
    log::Fields from_host = ContextualAttributesFromIncomingContext(ctx);
    // Fields from the incoming context come last, after the ones built here.
    for (log::Field& f : from_host) fields.push_back(std::move(f));
    return next(log::WithContextualAttributes(ctx, std::move(fields)));
  }
};

// Span names per endpoint, made once: the hot path builds no name.
const std::array<std::string, kEndpointCount>& SpanNames() {
  // Indexing relies on the enumerators running from 0 without gaps and on kEndpointCount matching
  // them; a new endpoint needs the count raised too, or lookups run past the array.
  static const auto names = [] {
    std::array<std::string, kEndpointCount> n;
    for (size_t i = 0; i < kEndpointCount; ++i) {
      n[i] = "sdk." + std::string(EndpointName(static_cast<Endpoint>(i)));
    }
    return n;
  }();
  return names;
}

// Ends the span however the call leaves the middleware.
struct EndSpan {
  const Span& span;
  ~EndSpan() { span.End(); }
};

// Wraps the rest of the chain in a span. The inner middlewares get the span's context, while
// status and source are read through the outer ctx, which reaches the same error source holder.
class TracingMiddleware final : public Middleware {
 public:
  explicit TracingMiddleware(const base::tracing::Tracer& tracer)
      : tracer_(tracer.WithContextAttributes(TenantSpanAttributes)) {}

  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    const std::string& name = SpanNames()[static_cast<size_t>(call.endpoint)];
    base::tracing::Tracer::Started started;
    // Attributes are gathered only for an enabled tracer and a call with a plugin context;
    // otherwise the span starts with its name alone.
    if (tracer_.Enabled() && call.plugin_context) {
      const PluginContext& pc = *call.plugin_context;
      base::tracing::Attributes attrs;
      attrs.reserve(5);
      attrs.push_back({"plugin_id", pc.plugin_id});
      attrs.push_back({"org_id", pc.org_id});
      if (const auto& ds = pc.data_source_instance_settings) {
        attrs.push_back({"datasource_name", ds->name});
        attrs.push_back({"datasource_uid", ds->uid});
      }
      if (pc.user) attrs.push_back({"user", pc.user->name});
      started = tracer_.Start(ctx, name, attrs);
    } else {
      started = tracer_.Start(ctx, name);
    }
    const Span& span = started.span;
    // Declared after started, so it is destroyed first and ends the span while the referenced
    // object still exists. The attributes below are set before that happens.
    EndSpan end{span};
    base::Error err = next(started.ctx);
    if (span.IsRecording()) {
      span.SetAttribute("request_status", RequestStatusOf(ctx, call, err));
      span.SetAttribute("status_source", ErrorSourceFromContext(ctx));
      // A data query that failed only in its per-query results has request_status "error" here,
      // but no span status or recorded error, since err is ok.
      if (!err.ok()) {
        span.SetStatus(base::tracing::StatusCode::kError, err.Message());
        span.RecordError(err);
      }
    }
    return err;
  }

 private:
  base::tracing::Tracer tracer_;
};

// The order of these names fixes the slot numbers in series_, and the spellings must match what
// RequestStatusOf and ErrorSourceName return, or IndexOf falls back to the last entry.
constexpr std::array<std::string_view, 3> kStatuses = {"ok", "cancelled", "error"};
constexpr std::array<std::string_view, 2> kSources = {"plugin", "downstream"};

// An unknown name maps to the last index, so the result stays within the table: an unexpected
// status counts as "error". The list must not be empty, or the subtraction wraps around.
size_t IndexOf(std::span<const std::string_view> names, std::string_view v) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v) return i;
  }
  return names.size() - 1;
}

// Counts a call after it has finished, when its status and error source are settled. Counters are
// cached per label combination, so later calls skip the label strings and the family's lock.
class MetricsMiddleware final : public Middleware {
 public:
  explicit MetricsMiddleware(prometheus::Registry& registry)
      : family_(&prometheus::BuildCounter()
                     .Name("norvale_plugin_request_total")
                     .Help("The total amount of plugin requests")
                     .Register(registry)) {}

  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    base::Error err = next(ctx);
    const size_t e = static_cast<size_t>(call.endpoint);
    const size_t s = IndexOf(kStatuses, RequestStatusOf(ctx, call, err));
    const size_t src = IndexOf(kSources, ErrorSourceFromContext(ctx));
    // For kQueryData (3), "error" (2) and "downstream" (1) this is (3 * 3 + 2) * 2 + 1 = 23; the
    // highest slot is 65 of 66 entries. The 2 is the size of kSources and has to change with it.
    std::atomic<prometheus::Counter*>& slot = series_[(e * kStatuses.size() + s) * 2 + src];
    prometheus::Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
      // First sample of this series: `Add` takes the family's lock and returns the same
      // series to every caller, so racing first calls agree.
      counter = &family_->Add({{"endpoint", std::string(EndpointName(call.endpoint))},
                               {"status", std::string(kStatuses[s])},
                               {"status_source", std::string(kSources[src])}});
      // The release store pairs with the acquire load above, so a thread that finds the pointer
      // also sees the finished counter.
      slot.store(counter, std::memory_order_release);
    }
    counter->Increment();
    return err;
  }

 private:
  prometheus::Family<prometheus::Counter>* family_;  // owned by the registry
  // One slot per (endpoint, status, source); null until the series' first sample. Series
  // live as long as the family, which the registry keeps.
  mutable std::array<std::atomic<prometheus::Counter*>,
                     kEndpointCount * kStatuses.size() * kSources.size()>
      series_{};
};

class LoggerMiddleware final : public Middleware {
 public:
  LoggerMiddleware(log::Logger logger, const base::Clock* clock)
      : logger_(std::move(logger)), clock_(clock) {}

  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    const auto start = Now();
    // Bound to the context as it arrives, so the contextual logger has to sit outside this
    // middleware for its fields to appear on both lines.
    const log::Logger logger = logger_.FromContext(ctx);
    logger.Debug("Plugin Request Started");
    base::Error err = next(ctx);
    const std::string_view status = RequestStatusOf(ctx, call, err);
    // Cancelled calls log at info. A data query with a failing result logs at error level even
    // when err is ok, and then without an "error" field.
    const log::Level level = status == "error" ? log::Level::kError : log::Level::kInfo;
    const std::string duration = DurationText(Now() - start);
    const std::string_view source = ErrorSourceFromContext(ctx);
    if (err.ok()) {
      logger.Log(level, "Plugin Request Completed", "status", status, "duration", duration,
                 "statusSource", source);
    } else {
      logger.Log(level, "Plugin Request Completed", "status", status, "duration", duration, "error",
                 err, "statusSource", source);
    }
    return err;
  }

 private:
  // The two clocks count from different epochs, so only the difference of two readings means
  // anything. clock_ is fixed at construction, so start and end come from the same one.
  std::chrono::nanoseconds Now() const {
    if (clock_) return clock_->Now().time_since_epoch();
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  log::Logger logger_;
  const base::Clock* clock_;  // null: the monotonic clock
};

}  // namespace

void TenantSpanAttributes(const base::Context& ctx, base::tracing::Attributes& out) {
  // An empty tenant id is treated like a missing one, so spans carry no blank tenant_id.
  if (const TenantID* t = ctx.Value<TenantID>(); t && !t->id.empty()) {
    out.push_back({"tenant_id", t->id});
  }
}

MiddlewarePtr NewContextualLoggerMiddleware() {
  return std::make_shared<const ContextualLoggerMiddleware>();
}

MiddlewarePtr NewTracingMiddleware(const base::tracing::Tracer& tracer) {
  return std::make_shared<const TracingMiddleware>(tracer);
}

MiddlewarePtr NewMetricsMiddleware(prometheus::Registry& registry) {
  return std::make_shared<const MetricsMiddleware>(registry);
}

// The clock is kept as a plain pointer, so a clock passed in must outlive the middleware.
MiddlewarePtr NewLoggerMiddleware(log::Logger logger, const base::Clock* clock) {
  return std::make_shared<const LoggerMiddleware>(std::move(logger), clock);
}

}  // namespace sdk::backend
