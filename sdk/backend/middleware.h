// The request middleware chain. Every plugin operation passes the same ordered list of
// middlewares between the service adapters and the dispatcher. A middleware sees the call
// through `CallInfo`, whatever the operation, and continues it with `next`.
//
//   class CountRequests final : public Middleware {
//     base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override
//     {
//       base::Error err = next(ctx);
//       counter_.Add({EndpointName(call.endpoint), RequestStatusOf(ctx, err)});
//       return err;
//     }
//   };
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/result.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/records.h"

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
// "callResource", "checkHealth", ...
std::string_view EndpointName(Endpoint e);

// What every middleware can see of a call.
struct CallInfo {
  Endpoint endpoint;
  const PluginContext* plugin_context = nullptr;
  // Exactly one of these is set for operations that carry headers.
  const CallResourceRequest* call_resource = nullptr;
  const std::map<std::string, std::string>* string_headers = nullptr;
  // Data queries only.
  const QueryDataRequest* query_data = nullptr;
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
// The per-call error source, "plugin" until the error-source middleware finds a downstream
// error. Only the task serving the call touches it.
struct ErrorSourceHolder {
  std::shared_ptr<std::string> source;
};
struct PluginContextValue {
  const PluginContext* plugin_context;  // lives as long as the call's request
};
struct TenantID {
  std::string id;
};

// Readers for the values above (null / empty when absent).
const PluginContext* PluginContextFromContext(const base::Context& ctx);
const User* UserFromContext(const base::Context& ctx);
std::string TenantIDFromContext(const base::Context& ctx);
std::string ErrorSourceFromContext(const base::Context& ctx);
// Marks the call's error as downstream; fails when the context has no holder.
base::Error SetDownstreamErrorSource(const base::Context& ctx);

// "ok", "cancelled" or "error" for the call's returned error.
std::string_view RequestStatusOf(const base::Context& ctx, const base::Error& err);

// A failure marked as caused downstream of the plugin.
struct DownstreamErrorDetail final : base::ErrorDetail {};
base::Error DownstreamError(const base::Error& cause);
bool IsDownstreamError(const base::Error& err);

// Composes `middlewares` (the first is the outermost) around `final_handler`. Fails with
// "finalHandler cannot be nil" when there is no final handler.
base::Result<std::shared_ptr<Handler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, std::vector<MiddlewarePtr> middlewares);

// The default chain, in order: tenant, contextual logger, tracing, metrics, logger, header,
// alert forwarder, request capture, error source.
std::vector<MiddlewarePtr> DefaultMiddlewares();

}  // namespace sdk::backend
