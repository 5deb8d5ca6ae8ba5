// The Stream service: SubscribeStream, PublishStream and RunStream through the handler.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

void FillPacket(pluginv2::StreamPacket& msg, const std::string& data) { msg.set_data(data); }

base::Error InvokeRun(Handler& handler, const base::Context& ctx,
                      const pluginv2::RunStreamRequest& req, PacketSender& sender) {
  const StreamRequest rec = StreamRequestFromProto(req);
  return handler.RunStream(ctx, rec, sender);
}

using RunCall =
    internal::PacketCall<pluginv2::StreamPacket, pluginv2::RunStreamRequest, &FillPacket>;

class StreamAdapter final : public pluginv2::Stream::CallbackService {
 public:
  explicit StreamAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        subscribe_(ServerMethodMetrics::For("/pluginv2.Stream/SubscribeStream",
                                            grpc::experimental::ServerRpcInfo::Type::UNARY)),
        publish_(ServerMethodMetrics::For("/pluginv2.Stream/PublishStream",
                                          grpc::experimental::ServerRpcInfo::Type::UNARY)),
        run_(ServerMethodMetrics::For("/pluginv2.Stream/RunStream",
                                      grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)) {}

  grpc::ServerUnaryReactor* SubscribeStream(grpc::CallbackServerContext* sc,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) override {
    Handler* handler = env_.handler.get();
    return internal::StartUnary(
        sc, env_, subscribe_, [handler, req, resp](const base::Context& ctx) {
          if (handler == nullptr) return Unimplemented();
          const StreamRequest rec = StreamRequestFromProto(*req);
          base::Result<StreamResponse> res = handler->SubscribeStream(ctx, rec);
          if (!res.ok()) return res.error();
          return StreamResponseToProto(*res, resp);
        });
  }

  grpc::ServerUnaryReactor* PublishStream(grpc::CallbackServerContext* sc,
                                          const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) override {
    Handler* handler = env_.handler.get();
    return internal::StartUnary(sc, env_, publish_, [handler, req, resp](const base::Context& ctx) {
      if (handler == nullptr) return Unimplemented();
      const StreamRequest rec = StreamRequestFromProto(*req);
      base::Result<StreamResponse> res = handler->PublishStream(ctx, rec);
      if (!res.ok()) return res.error();
      return StreamResponseToProto(*res, resp);
    });
  }

  grpc::ServerWriteReactor<pluginv2::StreamPacket>* RunStream(
      grpc::CallbackServerContext* sc, const pluginv2::RunStreamRequest* req) override {
    return (new RunCall(sc, env_, run_, req, &InvokeRun))->Start(env_.handler == nullptr);
  }

 private:
  const internal::AdapterEnv env_;
  const ServerMethodMetrics subscribe_;
  const ServerMethodMetrics publish_;
  const ServerMethodMetrics run_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewStreamAdapter(std::shared_ptr<Handler> handler,
                                                AdapterOptions opts) {
  return std::make_shared<StreamAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
