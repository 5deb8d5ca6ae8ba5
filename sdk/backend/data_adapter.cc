// The Data service: QueryData and QueryChunkedData through the handler.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

void FillChunk(pluginv2::QueryChunkedDataResponse& msg, const std::string& data) {
  msg.set_frame(data);
}

base::Error InvokeChunked(Handler& handler, const base::Context& ctx,
                          const pluginv2::QueryChunkedDataRequest& req, PacketSender& sender) {
  const QueryDataRequest rec = QueryDataRequestFromProto(req);
  return handler.QueryChunkedData(ctx, rec, sender);
}

using ChunkedCall = internal::PacketCall<pluginv2::QueryChunkedDataResponse,
                                         pluginv2::QueryChunkedDataRequest, &FillChunk>;

class DataAdapter final : public pluginv2::Data::CallbackService {
 public:
  explicit DataAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        query_data_(ServerMethodMetrics::For("/pluginv2.Data/QueryData",
                                             grpc::experimental::ServerRpcInfo::Type::UNARY)),
        query_chunked_data_(
            ServerMethodMetrics::For("/pluginv2.Data/QueryChunkedData",
                                     grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* sc,
                                      const pluginv2::QueryDataRequest* req,
                                      pluginv2::QueryDataResponse* resp) override {
    Handler* handler = env_.handler.get();
    return internal::StartUnary(
        sc, env_, query_data_, [handler, req, resp](const base::Context& ctx) {
          if (handler == nullptr) return Unimplemented();
          const QueryDataRequest rec = QueryDataRequestFromProto(*req);
          base::Result<QueryDataResponse> res = handler->QueryData(ctx, rec);
          if (!res.ok()) return res.error();
          QueryDataResponseToProto(*res, resp);
          return base::Error();
        });
  }

  grpc::ServerWriteReactor<pluginv2::QueryChunkedDataResponse>* QueryChunkedData(
      grpc::CallbackServerContext* sc, const pluginv2::QueryChunkedDataRequest* req) override {
    return (new ChunkedCall(sc, env_, query_chunked_data_, req, &InvokeChunked))
        ->Start(env_.handler == nullptr);
  }

 private:
  const internal::AdapterEnv env_;
  const ServerMethodMetrics query_data_;
  const ServerMethodMetrics query_chunked_data_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewDataAdapter(std::shared_ptr<Handler> handler,
                                              AdapterOptions opts) {
  return std::make_shared<DataAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
