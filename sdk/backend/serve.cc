/*
 * Turns the handlers given per operation into the named services of a server, and sets message
 * limits and the interceptor on a server builder. GRPCServeOpts joins the handlers in one
 * HandlerSet, wraps that in the middlewares and passes the composed handler on with a bit mask of
 * the services wanted. A call that comes through the middlewares is then routed by HandlerSet to
 * the handler given for its operation. ApplyDefaultServerOptions shares no state with this and
 * touches only the builder.
 */
#include "sdk/backend/serve.h"

#include <climits>
#include <utility>

#include "sdk/backend/server_metrics.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

// Larger than gRPC's own default of 4 MiB, so the limit has to be set on the builder even when the
// settings name none.
constexpr int64_t kDefaultMaxReceiveMsgSize = int64_t{16} * 1024 * 1024;

// The serve options' handlers as one handler, one member per operation; an operation without
// a member answers Unimplemented, except CheckHealth, which answers OK.
class HandlerSet final : public Handler {
 public:
  // Copies the shared pointers, so the set keeps the handlers alive after the options are gone.
  // One handler may fill several slots.
  explicit HandlerSet(const ServeOpts& o)
      : check_health_(o.check_health_handler),
        call_resource_(o.call_resource_handler),
        query_data_(o.query_data_handler),
        query_chunked_data_(o.query_chunked_data_handler),
        stream_(o.stream_handler) {}

  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override {
    if (!check_health_) return CheckHealthResult{HealthStatus::kOk, "", ""};
    return check_health_->CheckHealth(ctx, req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    if (!call_resource_) return Unimplemented();
    return call_resource_->CallResource(ctx, req, sender);
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    if (!query_data_) return Unimplemented();
    return query_data_->QueryData(ctx, req);
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryDataRequest& req,
                               PacketSender& sender) override {
    if (!query_chunked_data_) return Unimplemented();
    return query_chunked_data_->QueryChunkedData(ctx, req, sender);
  }
  base::Result<StreamResponse> SubscribeStream(const base::Context& ctx,
                                               const StreamRequest& req) override {
    if (!stream_) return Unimplemented();
    return stream_->SubscribeStream(ctx, req);
  }
  base::Result<StreamResponse> PublishStream(const base::Context& ctx,
                                             const StreamRequest& req) override {
    if (!stream_) return Unimplemented();
    return stream_->PublishStream(ctx, req);
  }
  base::Error RunStream(const base::Context& ctx, const StreamRequest& req,
                        PacketSender& sender) override {
    if (!stream_) return Unimplemented();
    return stream_->RunStream(ctx, req, sender);
  }

  // Derived from the slots that are filled, so it cannot disagree with the null checks above. The
  // three stream operations share one slot and therefore one bit: with only query_data_ and
  // stream_ set the result is kQueryData | kStream.
  unsigned Capabilities() const override {
    return (check_health_ ? kCheckHealth : 0u) | (call_resource_ ? kCallResource : 0u) |
           (query_data_ ? kQueryData : 0u) | (query_chunked_data_ ? kQueryChunkedData : 0u) |
           (stream_ ? kStream : 0u);
  }

 private:
  const std::shared_ptr<Handler> check_health_;
  const std::shared_ptr<Handler> call_resource_;
  const std::shared_ptr<Handler> query_data_;
  const std::shared_ptr<Handler> query_chunked_data_;
  const std::shared_ptr<Handler> stream_;
};

// The builder takes int limits. A setting of 3 GiB (3221225472) becomes INT_MAX here, where a
// plain cast would wrap to a negative number. Only the upper end is clamped, since both callers
// pass values above zero.
int ClampToInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

base::Result<std::vector<NamedService>> GRPCServeOpts(const ServeOpts& opts) {
  auto handlers = std::make_shared<HandlerSet>(opts);
  std::vector<MiddlewarePtr> middlewares = DefaultMiddlewares();
  middlewares.insert(middlewares.end(), opts.handler_middlewares.begin(),
                     opts.handler_middlewares.end());
  base::Result<std::shared_ptr<Handler>> composed =
      HandlerFromMiddlewares(std::move(handlers), std::move(middlewares));
  // Composition is checked before the pool is requested, so a bad middleware list returns without
  // reaching DefaultCallPool.
  if (!composed.ok()) {
    return base::Errorf("failed to create handler with middlewares: {}", composed.error());
  }
  ASSIGN_OR_RETURN(std::shared_ptr<base::WorkerPool> pool, DefaultCallPool());

  // The mask is built from the options, not from the composed handler. Health and chunked-data
  // handlers set no bit: given alone they leave the mask at 0, while resource and stream handlers
  // together give kCallResource | kStream.
  unsigned services = 0;
  if (opts.call_resource_handler) services |= Handler::kCallResource;
  if (opts.query_data_handler) services |= Handler::kQueryData;
  if (opts.stream_handler) services |= Handler::kStream;
  AdapterOptions adapter_opts;
  adapter_opts.pool = std::move(pool);
  adapter_opts.inline_calls = opts.inline_calls;
  return NewNamedServices(composed.value(), services, adapter_opts);
}

void ApplyDefaultServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& settings) {
  if (settings.max_send_msg_size > 0) {
    builder.SetMaxSendMessageSize(ClampToInt(settings.max_send_msg_size));
  }
  builder.SetMaxReceiveMessageSize(ClampToInt(settings.max_receive_msg_size > 0
                                                  ? settings.max_receive_msg_size
                                                  : kDefaultMaxReceiveMsgSize));
  // Server metrics are the outermost layer and see every service of the server; crash recovery
  // sits inside the service adapters, around each handler call, because handlers run on our
  // own threads where an interceptor cannot catch.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(NewServerMetricsInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(creators));
}

}  // namespace sdk::backend
