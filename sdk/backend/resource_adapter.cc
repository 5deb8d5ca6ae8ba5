// The Resource service: CallResource as a server stream fed by the handler's sender.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"

namespace sdk::backend {

namespace {

class ResourceCall final : public internal::WriteCall<pluginv2::CallResourceResponse>,
                           public CallResourceResponseSender {
 public:
  ResourceCall(grpc::CallbackServerContext* sc, const internal::AdapterEnv& env,
               ServerMethodMetrics metrics, const pluginv2::CallResourceRequest* req)
      : WriteCall(sc, env, metrics), req_(req) {}

  base::Error Send(const CallResourceResponse& resp) override {
    pluginv2::CallResourceResponse msg;
    CallResourceResponseToProto(resp, &msg);
    return Enqueue(std::move(msg));
  }

 private:
  base::Error Invoke(const base::Context& ctx) override {
    if (env().handler == nullptr) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      return Enqueue(std::move(msg));
    }
    // The library parsed this request for this call alone and reads it no more (it only
    // destroys it once the call is over), so its strings are moved into the record.
    const CallResourceRequest req =
        CallResourceRequestFromProto(std::move(*const_cast<pluginv2::CallResourceRequest*>(req_)));
    return env().handler->CallResource(ctx, req, *this);
  }

  const pluginv2::CallResourceRequest* const req_;  // owned by gRPC until the call finishes
};

class ResourceAdapter final : public pluginv2::Resource::CallbackService {
 public:
  explicit ResourceAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        call_resource_(
            ServerMethodMetrics::For("/pluginv2.Resource/CallResource",
                                     grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* sc, const pluginv2::CallResourceRequest* req) override {
    // The 501 answer of an adapter without handler needs no worker, nor do the paths the
    // handler answers from memory.
    const bool run_here =
        env_.handler == nullptr || env_.inline_calls.MatchesResourcePath(req->path());
    return (new ResourceCall(sc, env_, call_resource_, req))->Start(run_here);
  }

 private:
  const internal::AdapterEnv env_;
  const ServerMethodMetrics call_resource_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewResourceAdapter(std::shared_ptr<Handler> handler,
                                                  AdapterOptions opts) {
  return std::make_shared<ResourceAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
