// The request middleware chain. Every plugin operation passes the same ordered list of
// middlewares between the service adapters and the dispatcher. A middleware sees the call
// through `CallInfo`, whatever the operation, and continues it with `next`.
//
//   class CountRequests final : public Middleware {
//     base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override
//     {
//       base::Error err = next(ctx);
//       counter_.Add({EndpointName(call.endpoint), RequestStatusOf(ctx, call, err)});
//       return err;
//     }
//   };
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/result.h"
#include "base/tracing.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/records.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace sdk::backend {

enum class Endpoint {
  kCallResource,
  kCheckHealth,
  kCollectMetrics,
  kQueryData,
  kQueryChunkedData,
  kSubscribeStream,
  kPublishStream,
  kRunStream,
  kValidateAdmission,
  kMutateAdmission,
  kConvertObjects,
};
inline constexpr size_t kEndpointCount = 11;
// "callResource", "checkHealth", ...
std::string_view EndpointName(Endpoint e);

// What every middleware can see of a call. The composed handler builds one per call; it lives
// until the call returns.
struct CallInfo {
  Endpoint endpoint;
  const PluginContext* plugin_context = nullptr;
  // Exactly one of these is set for operations that carry headers.
  const CallResourceRequest* call_resource = nullptr;
  const std::map<std::string, std::string>* string_headers = nullptr;
  // Data queries only: the request, and the answer once the final handler has given one
  // (middlewares read it after `next` returns).
  const QueryDataRequest* query_data = nullptr;
  const QueryDataResponse* query_data_response = nullptr;
};

using Next = base::FunctionRef<base::Error(const base::Context&)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const = 0;
};
using MiddlewarePtr = std::shared_ptr<const Middleware>;

// Call values put into the context by the composed handler.
struct EndpointValue {
  Endpoint endpoint;
};

// Where a call's failure comes from.
enum class ErrorSource : uint8_t { kPlugin, kDownstream };
// "plugin" or "downstream".
std::string_view ErrorSourceName(ErrorSource s);

// The per-call error source, "plugin" until the error-source middleware finds a downstream
// error. One holder per call; it is atomic because work detached from the call may still read
// it through a copied context.
struct ErrorSourceHolder {
  explicit ErrorSourceHolder(ErrorSource s = ErrorSource::kPlugin) : source(s) {}
  ErrorSourceHolder(const ErrorSourceHolder& o) : source(o.source.load()) {}
  mutable std::atomic<ErrorSource> source;
};

// The call's plugin context. The context holds its own copy, so work that outlives the call
// (background tasks with a detached context) can still read it.
struct PluginContextValue {
  std::shared_ptr<const PluginContext> plugin_context;
};
struct TenantID {
  std::string id;
};

// `ctx` with a copy of `pc` as the call's plugin context (which also makes its user and user
// agent readable).
base::Context WithPluginContext(const base::Context& ctx, const PluginContext& pc);

// Readers for the values above (null / empty when absent).
const PluginContext* PluginContextFromContext(const base::Context& ctx);
const User* UserFromContext(const base::Context& ctx);
const useragent::UserAgent* UserAgentFromContext(const base::Context& ctx);
std::optional<Endpoint> EndpointFromContext(const base::Context& ctx);
std::string TenantIDFromContext(const base::Context& ctx);
// The holder's value; "plugin" when the context has no holder.
std::string_view ErrorSourceFromContext(const base::Context& ctx);
// Marks the call's error as downstream; fails when the context has no holder.
base::Error SetDownstreamErrorSource(const base::Context& ctx);

// "ok" without error; "cancelled" for a cancellation (a canceled error, a gRPC status
// Cancelled, or a context error while the call's context is cancelled); "error" otherwise.
std::string_view RequestStatusOf(const base::Context& ctx, const base::Error& err);
// The same; a data query without error takes its status from its per-query results.
std::string_view RequestStatusOf(const base::Context& ctx, const CallInfo& call,
                                 const base::Error& err);

// A failure marked as caused downstream of the plugin.
struct DownstreamErrorDetail final : base::ErrorDetail {};
base::Error DownstreamError(const base::Error& cause);
// Marked downstream, a network time-out, a deadline exceeded, or a cancellation.
bool IsDownstreamError(const base::Error& err);

// Outgoing-request rules: changes that HTTP clients applying contextual rules make to each
// request they send on behalf of the call. The app's own clients do not apply them.
struct OutgoingHeaderRule {
  enum class Mode {
    // Add each header (all its values) unless the request already has a value for it; only
    // for clients that have header forwarding switched on.
    kForwardIfAbsent,
    // Set each header, replacing what the request has; for every client applying rules.
    kSet,
  };
  Mode mode;
  Headers headers;  // canonical names
};
struct OutgoingRequestRules {
  std::vector<std::shared_ptr<const OutgoingHeaderRule>> rules;  // oldest first
};
// `ctx` with `rule` appended to its outgoing-request rules.
base::Context WithOutgoingRule(const base::Context& ctx, OutgoingHeaderRule rule);
// The rules of `ctx` (null when it has none).
const OutgoingRequestRules* OutgoingRulesFromContext(const base::Context& ctx);
// Applies the context's rules to an outgoing request's headers, matching names in canonical
// form. `forward_http_headers` is the client's header-forwarding option.
void ApplyOutgoingRules(const base::Context& ctx, Headers& headers, bool forward_http_headers);
void ApplyOutgoingRules(const base::Context& ctx,
                        std::vector<std::pair<std::string, std::string>>& headers,
                        bool forward_http_headers);

// Composes `middlewares` (the first is the outermost) around `final_handler`. Fails with
// "finalHandler cannot be nil" when there is no final handler, and names the position of a
// missing middleware.
base::Result<std::shared_ptr<Handler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, std::vector<MiddlewarePtr> middlewares);

// The middlewares of the default chain.
MiddlewarePtr NewTenantIDMiddleware();
MiddlewarePtr NewContextualLoggerMiddleware();
// Spans "sdk.<endpoint>"; `tracer` also gets the call's tenant as "tenant_id".
MiddlewarePtr NewTracingMiddleware(const base::tracing::Tracer& tracer);
// Registers "norvale_plugin_request_total" in `registry` (once per registry).
MiddlewarePtr NewMetricsMiddleware(prometheus::Registry& registry);
// Logs through `logger`; elapsed time from `clock` (null: the monotonic clock).
MiddlewarePtr NewLoggerMiddleware(log::Logger logger, const base::Clock* clock = nullptr);
MiddlewarePtr NewHeaderMiddleware();
MiddlewarePtr NewAlertForwarderMiddleware();
MiddlewarePtr NewRequestCaptureMiddleware();
MiddlewarePtr NewErrorSourceMiddleware();

// Adds "tenant_id" for a context that carries a tenant; the tracing middleware's tracer hook.
void TenantSpanAttributes(const base::Context& ctx, base::tracing::Attributes& out);

// The default chain, in order: tenant, contextual logger, tracing (the process's default
// tracer as it is now: replace it before building the chain), metrics (the process-wide
// registry), logger (the default logger), header, alert forwarder, request capture, error
// source.
std::vector<MiddlewarePtr> DefaultMiddlewares();

}  // namespace sdk::backend
