/*
 * Wraps a handler in an ordered chain of middlewares and supplies the context values and status
 * rules those middlewares work with. An operation on the composed handler describes itself in a
 * `CallInfo`, `Run` adds the per-call values to the context, and `RunFrom` steps through the chain
 * until the final handler is reached. Only a `base::Error` travels back through the chain;
 * operations that also return a value keep it in a local optional, and `Finish` joins the two. The
 * error source holder placed in the context by `Run` is shared by the call: it starts as "plugin",
 * and `SetDownstreamErrorSource` can flip it for later readers.
 */
#include "sdk/backend/middleware.h"

#include <array>
#include <optional>

#include "base/http_client.h"
#include "base/metrics.h"
#include "sdk/backend/status.h"
#include "sdk/config/config.h"

namespace sdk::backend {

namespace {

constexpr int kGrpcCancelled = 1;  // grpc::StatusCode::CANCELLED

// Covers both forms a cancellation takes here: the base error code, and a `GrpcStatus` found
// inside the error. The null test is needed because most errors carry no such status.
bool IsCancellation(const base::Error& err) {
  if (base::Is(err, base::Code::kCanceled)) return true;
  const GrpcStatus* st = base::As<GrpcStatus>(err);
  return st != nullptr && st->code == kGrpcCancelled;
}

// A function-local static, so it is built once on first use, thread-safely, and failed lookups
// return the same sentinel.
const base::Error& NoErrorSourceHolder() {
  static const base::Error e = base::Error::Sentinel("error source not found in context");
  return e;
}

// The handler that every composed call goes through: it puts the call's values into the
// context, describes the call in a `CallInfo` and runs the middlewares, the first outermost,
// down to the final handler's operation.
class MiddlewareHandler final : public Handler {
 public:
  // Expects a non-null handler and no null chain entries. `HandlerFromMiddlewares` checks both,
  // and the calls below dereference them without checking again.
  MiddlewareHandler(std::shared_ptr<Handler> final_handler, std::vector<MiddlewarePtr> chain)
      : final_(std::move(final_handler)), chain_(std::move(chain)) {}

  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override {
    // The pointers refer into `req`, so `call` is usable only while the caller's request exists; a
    // middleware must not keep them after it returns.
    CallInfo call{.endpoint = Endpoint::kCheckHealth,
                  .plugin_context = &req.plugin_context,
                  .string_headers = &req.headers};
    // Stays empty if a middleware returns without calling `next`, which `Finish` can then tell
    // apart from a real result.
    std::optional<base::Result<CheckHealthResult>> out;
    base::Error err = Run(ctx, call, [&](const base::Context& c) {
      out.emplace(final_->CheckHealth(c, req));
      return out->error();
    });
    return Finish(std::move(out), err);
  }

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    // The answer leaves through `sender`, so the error is all there is to return and `Finish` is
    // not involved. A middleware that returns OK without calling `next` therefore ends the call as
    // a success.
    CallInfo call{.endpoint = Endpoint::kCallResource,
                  .plugin_context = &req.plugin_context,
                  .call_resource = &req};
    return Run(ctx, call,
               [&](const base::Context& c) { return final_->CallResource(c, req, sender); });
  }

  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    CallInfo call{.endpoint = Endpoint::kQueryData,
                  .plugin_context = &req.plugin_context,
                  .string_headers = &req.headers,
                  .query_data = &req};
    std::optional<base::Result<QueryDataResponse>> out;
    base::Error err = Run(ctx, call, [&](const base::Context& c) {
      out.emplace(final_->QueryData(c, req));
      // The lambda captures `call` by reference, and the middlewares hold a reference to the same
      // object, so they see the response once `next` returns. It points into `out`, which is moved
      // from only after the whole chain has finished.
      if (out->ok()) call.query_data_response = &out->value();
      return out->error();
    });
    return Finish(std::move(out), err);
  }

  base::Error QueryChunkedData(const base::Context& ctx, const QueryDataRequest& req,
                               PacketSender& sender) override {
    CallInfo call{.endpoint = Endpoint::kQueryChunkedData,
                  .plugin_context = &req.plugin_context,
                  .string_headers = &req.headers,
                  .query_data = &req};
    return Run(ctx, call,
               [&](const base::Context& c) { return final_->QueryChunkedData(c, req, sender); });
  }

  base::Result<StreamResponse> SubscribeStream(const base::Context& ctx,
                                               const StreamRequest& req) override {
    return UnaryStream(Endpoint::kSubscribeStream, ctx, req, &Handler::SubscribeStream);
  }

  base::Result<StreamResponse> PublishStream(const base::Context& ctx,
                                             const StreamRequest& req) override {
    return UnaryStream(Endpoint::kPublishStream, ctx, req, &Handler::PublishStream);
  }

  base::Error RunStream(const base::Context& ctx, const StreamRequest& req,
                        PacketSender& sender) override {
    CallInfo call{.endpoint = Endpoint::kRunStream,
                  .plugin_context = &req.plugin_context,
                  .string_headers = &req.headers};
    return Run(ctx, call,
               [&](const base::Context& c) { return final_->RunStream(c, req, sender); });
  }

  // Asks the final handler directly; the chain neither adds nor removes capabilities.
  unsigned Capabilities() const override { return final_->Capabilities(); }

 private:
  using StreamOp = base::Result<StreamResponse> (Handler::*)(const base::Context&,
                                                             const StreamRequest&);

  // Shared body of the subscribe and publish operations, which differ only in the endpoint and the
  // handler method to call.
  base::Result<StreamResponse> UnaryStream(Endpoint endpoint, const base::Context& ctx,
                                           const StreamRequest& req, StreamOp op) {
    CallInfo call{.endpoint = endpoint,
                  .plugin_context = &req.plugin_context,
                  .string_headers = &req.headers};
    std::optional<base::Result<StreamResponse>> out;
    base::Error err = Run(ctx, call, [&](const base::Context& c) {
      // The call through a member pointer is still virtual, so `&Handler::PublishStream` reaches
      // the final handler's override. The explicit dereference is needed because `shared_ptr` has
      // no `->*`.
      out.emplace(((*final_).*op)(c, req));
      return out->error();
    });
    return Finish(std::move(out), err);
  }

  // The chain's error wins: a middleware may have replaced the operation's error. Without one
  // the operation's own result is returned as it was.
  template <class T>
  static base::Result<T> Finish(std::optional<base::Result<T>> out, const base::Error& err) {
    // A chain error discards even a successful value. In the other direction, a middleware that
    // turns the operation's error into OK does not hide it, since `out` still holds the failed
    // result and that is what is returned.
    if (!err.ok()) return err;
    if (!out) {
      return base::Error::New(base::Code::kInternal,
                              "middleware chain ended without calling the handler");
    }
    return std::move(*out);
  }

  // Requires `call.plugin_context` to be set, as each operation above does. The values go in
  // before the first middleware, so the whole chain can read them.
  base::Error Run(const base::Context& ctx, const CallInfo& call, Next final_op) const {
    const PluginContext& pc = *call.plugin_context;
    // A new holder for each run, so one call's downstream verdict does not carry over into the
    // next.
    base::Context c = ctx.WithValue(ErrorSourceHolder(ErrorSource::kPlugin))
                          .WithValue(EndpointValue{call.endpoint});
    c = WithPluginContext(c, pc);
    c = config::WithNorvaleConfig(c, pc.norvale_config ? pc.norvale_config : EmptyNorvaleConfig());
    return RunFrom(0, c, call, final_op);
  }

  // Each step references the next through a FunctionRef to a lambda on this frame, so a call
  // allocates nothing for the chain itself.
  base::Error RunFrom(size_t i, const base::Context& ctx, const CallInfo& call,
                      Next final_op) const {
    // With two middlewares, step 0 calls `chain_[0]`, whose `next` runs step 1 and `chain_[1]`,
    // whose `next` runs step 2; 2 equals the chain size, so the final operation runs. An empty
    // chain goes straight there.
    if (i == chain_.size()) return final_op(ctx);
    // The lambda is a temporary that lives until `Handle` returns, so a middleware must not store
    // `next` or call it later. The context a middleware passes to `next` is the one everything
    // further in receives.
    return chain_[i]->Handle(ctx, call, [this, i, &call, final_op](const base::Context& c) {
      return RunFrom(i + 1, c, call, final_op);
    });
  }

  std::shared_ptr<Handler> final_;
  std::vector<MiddlewarePtr> chain_;  // outermost first; immutable after construction
};

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// missing one. "unknown" is reached only by a value outside the enum.
std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kCallResource:
      return "callResource";
    case Endpoint::kCheckHealth:
      return "checkHealth";
    case Endpoint::kCollectMetrics:
      return "collectMetrics";
    case Endpoint::kQueryData:
      return "queryData";
    case Endpoint::kQueryChunkedData:
      return "queryChunkedData";
    case Endpoint::kSubscribeStream:
      return "subscribeStream";
    case Endpoint::kPublishStream:
      return "publishStream";
    case Endpoint::kRunStream:
      return "runStream";
    case Endpoint::kValidateAdmission:
      return "validateAdmission";
    case Endpoint::kMutateAdmission:
      return "mutateAdmission";
    case Endpoint::kConvertObjects:
      return "convertObjects";
  }
  return "unknown";
}

// These strings are also compared against: `QueryFailedOnlyDownstream` matches a query's
// `error_source` with them, so a changed spelling would change that decision.
std::string_view ErrorSourceName(ErrorSource s) {
  return s == ErrorSource::kDownstream ? "downstream" : "plugin";
}

namespace {

// The same values, sharing the same parts: one record copied, as the chain's copy of a request's
// context is.
bool SamePluginContext(const PluginContext& a, const PluginContext& b) {
  // The user and user agent are compared by pointer, so equal contents in separate objects count
  // as different and merely cost a new record. A field added to `PluginContext` must be added here
  // too, or `WithPluginContext` could reuse a record holding an old value.
  return a.org_id == b.org_id && a.user == b.user &&
         a.app_instance_settings == b.app_instance_settings &&
         a.data_source_instance_settings == b.data_source_instance_settings &&
         a.norvale_config == b.norvale_config && a.user_agent == b.user_agent &&
         a.plugin_id == b.plugin_id && a.plugin_version == b.plugin_version &&
         a.api_version == b.api_version && a.namespace_ == b.namespace_;
}

}  // namespace

base::Context WithPluginContext(const base::Context& ctx, const PluginContext& pc) {
  // Handlers below the chain set the context they were given, which the chain already holds.
  if (const PluginContext* held = PluginContextFromContext(ctx);
      held != nullptr && SamePluginContext(*held, pc)) {
    return ctx;
  }
  // The calls a thread serves mostly carry the same context as its previous call (the parts
  // that conversion shares are then the same objects too): they share one record.
  thread_local std::shared_ptr<const PluginContext> last;
  // Contexts A, A, B in a row on one thread create two records. Replacing `last` does not disturb
  // earlier contexts, which share ownership of the record they were given.
  if (last == nullptr || !SamePluginContext(*last, pc)) {
    last = std::make_shared<const PluginContext>(pc);
  }
  return ctx.WithValue(PluginContextValue{last});
}

// The returned pointer is borrowed from the record the context holds, so it must not outlive that
// record.
const PluginContext* PluginContextFromContext(const base::Context& ctx) {
  const PluginContextValue* v = ctx.Value<PluginContextValue>();
  return v ? v->plugin_context.get() : nullptr;
}

// Null has two causes that look the same to the caller: no plugin context at all, or one without a
// user.
const User* UserFromContext(const base::Context& ctx) {
  const PluginContext* pc = PluginContextFromContext(ctx);
  return pc ? pc->user.get() : nullptr;
}

const useragent::UserAgent* UserAgentFromContext(const base::Context& ctx) {
  const PluginContext* pc = PluginContextFromContext(ctx);
  return pc ? pc->user_agent.get() : nullptr;
}

std::optional<Endpoint> EndpointFromContext(const base::Context& ctx) {
  const EndpointValue* v = ctx.Value<EndpointValue>();
  if (!v) return std::nullopt;
  return v->endpoint;
}

// `TenantIDMiddleware` does not store an empty id, so after it an empty result means that no
// tenant was received.
std::string TenantIDFromContext(const base::Context& ctx) {
  const TenantID* t = ctx.Value<TenantID>();
  return t ? t->id : std::string();
}

std::string_view ErrorSourceFromContext(const base::Context& ctx) {
  const ErrorSourceHolder* h = ctx.Value<ErrorSourceHolder>();
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  return ErrorSourceName(h ? h->source.load(std::memory_order_relaxed) : ErrorSource::kPlugin);
}

// `source` is mutable, so it can be changed through the const pointer the context returns.
// Middlewares further out read the same holder after `next` returns.
base::Error SetDownstreamErrorSource(const base::Context& ctx) {
  const ErrorSourceHolder* h = ctx.Value<ErrorSourceHolder>();
  if (!h) return NoErrorSourceHolder();
  h->source.store(ErrorSource::kDownstream, std::memory_order_relaxed);
  return {};
}

std::string_view RequestStatusOf(const base::Context& ctx, const base::Error& err) {
  if (err.ok()) return "ok";
  if (IsCancellation(err)) return "cancelled";
  // A deadline or other context error that surfaces while the caller has gone away counts as
  // the caller's cancellation, not as the plugin's failure.
  base::Error ctx_err = ctx.Err();
  // If the caller cancelled and the error is a deadline exceeded, the result is "cancelled". If
  // the context itself ran out of time, `ctx_err` is a deadline exceeded and the result stays
  // "error".
  if (!ctx_err.ok() && ctx_err.code() != base::Code::kDeadlineExceeded &&
      (base::Is(err, base::Code::kDeadlineExceeded) || base::Is(err, ctx_err))) {
    return "cancelled";
  }
  return "error";
}

std::string_view RequestStatusOf(const base::Context& ctx, const CallInfo& call,
                                 const base::Error& err) {
  if (!err.ok() || call.endpoint != Endpoint::kQueryData || !call.query_data_response) {
    return RequestStatusOf(ctx, err);
  }
  // One failed query is enough: with A fine and B carrying an error text, the status is "error". A
  // response without any queries is "ok".
  for (const auto& [ref_id, r] : call.query_data_response->responses) {
    if (!r.error.empty()) return "error";
  }
  return "ok";
}

// Keeps the code and message of `cause` and chains it as the cause, adding only the mark that
// `IsDownstreamError` looks for. The mark holds no data, so a single shared instance serves all
// errors. An OK input is returned unmarked.
base::Error DownstreamError(const base::Error& cause) {
  if (cause.ok()) return cause;
  static const auto kDetail = std::make_shared<const DownstreamErrorDetail>();
  return base::Error::WithCauses(cause.code(), cause.Message(), {cause}, kDetail);
}

bool IsDownstreamError(const base::Error& err) {
  if (err.ok()) return false;
  // The first test finds errors marked by `DownstreamError`; the others let time-outs and
  // cancellations count without having been wrapped.
  return base::As<DownstreamErrorDetail>(err) != nullptr || base::http::IsTimeout(err) ||
         base::Is(err, base::Code::kDeadlineExceeded) || IsCancellation(err);
}

// Checks everything before building, so a composed handler never holds a null piece. Positions
// count from zero: a list whose second entry is null gives "middleware 1 cannot be nil". An empty
// list is accepted.
base::Result<std::shared_ptr<Handler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, std::vector<MiddlewarePtr> middlewares) {
  if (!final_handler)
    return base::Error::New(base::Code::kInvalidArgument, "finalHandler cannot be nil");
  for (size_t i = 0; i < middlewares.size(); ++i) {
    if (!middlewares[i]) {
      return base::Error::New(base::Code::kInvalidArgument,
                              fmt::format("middleware {} cannot be nil", i));
    }
  }
  return std::shared_ptr<Handler>(
      std::make_shared<MiddlewareHandler>(std::move(final_handler), std::move(middlewares)));
}

// The alert forwarder must follow the header middleware: rules are applied oldest first, so its
// set rule then replaces a `FromAlert` value that was merely forwarded.
std::vector<MiddlewarePtr> DefaultMiddlewares() {
  // Outermost first. The tenant and the contextual log fields come before everything that
  // logs or traces; metrics and the request log lines sit outside the error-source middleware
  // so they see its verdict; the header rules are in place before the dispatcher runs.
  return {
      NewTenantIDMiddleware(),
      NewContextualLoggerMiddleware(),
      NewTracingMiddleware(base::tracing::DefaultTracer()),
      NewMetricsMiddleware(base::metrics::Registry()),
      NewLoggerMiddleware(log::DefaultLogger()),
      NewHeaderMiddleware(),
      NewAlertForwarderMiddleware(),
      NewRequestCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace sdk::backend
