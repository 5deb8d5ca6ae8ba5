// The Data service: QueryData and QueryChunkedData through the handler.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

using Data = pluginv2::Data::AsyncService;

// Bound as a template argument of ChunkedCall, so its signature has to keep matching what
// PacketCall expects.
void FillChunk(pluginv2::QueryChunkedDataResponse& msg, const std::string& data) {
  msg.set_frame(data);
}

// Takes the handler by reference and has no null check of its own, so a handler must exist before
// this is called. The converted request is a local that ends with the call, so the handler must
// not keep a reference to it.
base::Error InvokeChunked(Handler& handler, const base::Context& ctx,
                          const pluginv2::QueryChunkedDataRequest& req, PacketSender& sender) {
  const QueryDataRequest rec = QueryDataRequestFromProto(req);
  return handler.QueryChunkedData(ctx, rec, sender);
}

struct QueryDataFn {
  Handler* handler;
  base::Error operator()(const base::Context& ctx, const pluginv2::QueryDataRequest& req,
                         pluginv2::QueryDataResponse* resp) const {
    // The pointer is borrowed from the adapter's env_, and null means that no handler was given.
    if (handler == nullptr) return Unimplemented();
    const QueryDataRequest rec = QueryDataRequestFromProto(req);
    base::Result<QueryDataResponse> res = handler->QueryData(ctx, rec);
    // On failure the error goes back before anything is written to resp.
    if (!res.ok()) return res.error();
    QueryDataResponseToProto(*res, resp);
    return {};
  }
};

using QueryDataCall =
    internal::UnaryCall<Data, pluginv2::QueryDataRequest, pluginv2::QueryDataResponse, QueryDataFn,
                        internal::OnPool>;
using ChunkedCall = internal::PacketCall<Data, pluginv2::QueryChunkedDataResponse,
                                         pluginv2::QueryChunkedDataRequest, &FillChunk>;

// The method records hold the adapter's own address and that of env_, so the object has to stay
// where it was built, which make_shared ensures by constructing it in place.
class DataAdapter final : public Data, public QueuedService {
 public:
  explicit DataAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        query_data_{{this, &Data::RequestQueryData, &env_,
                     ServerMethodMetrics::For("/pluginv2.Data/QueryData",
                                              grpc::experimental::ServerRpcInfo::Type::UNARY)},
                    QueryDataFn{env_.handler.get()},
                    internal::OnPool{}},
        query_chunked_data_{
            {this, &Data::RequestQueryChunkedData, &env_,
             ServerMethodMetrics::For("/pluginv2.Data/QueryChunkedData",
                                      grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)},
            &InvokeChunked} {}

  // The builder takes a plain pointer and no ownership, so the adapter must outlive the server
  // built from it.
  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(CallQueue* queue) override {
    QueryDataCall::Arm(&query_data_, queue);
    ChunkedCall::Arm(&query_chunked_data_, queue);
  }

 private:
  // Has to stay the first member: members are initialized in declaration order, and both records
  // below take &env_ while query_data_ also reads env_.handler.
  const internal::AdapterEnv env_;
  const QueryDataCall::Method query_data_;
  const ChunkedCall::Method query_chunked_data_;
};

}  // namespace

std::shared_ptr<QueuedService> NewDataAdapter(std::shared_ptr<Handler> handler,
                                              AdapterOptions opts) {
  return std::make_shared<DataAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
