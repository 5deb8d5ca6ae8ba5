// The Resource service: CallResource as a server stream fed by the handler's sender.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"

namespace sdk::backend {

namespace {

using Resource = pluginv2::Resource::AsyncService;

class ResourceCall final : public internal::WriteCall<Resource, pluginv2::CallResourceRequest,
                                                      pluginv2::CallResourceResponse>,
                           public CallResourceResponseSender {
 public:
  static void Arm(const Method* method, CallQueue* queue) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i) new ResourceCall(method, queue);
  }

  base::Error Send(const CallResourceResponse& resp) override {
    pluginv2::CallResourceResponse msg;
    CallResourceResponseToProto(resp, &msg);
    return Enqueue(std::move(msg));
  }

 private:
  ResourceCall(const Method* method, CallQueue* queue) : WriteCall(method) { Ask(queue); }

  void Next() override { new ResourceCall(method(), queue()); }

  // The 501 answer of an adapter without handler needs no worker, nor do the paths the handler
  // answers from memory.
  bool RunHere() const override {
    return env().handler == nullptr || env().inline_calls.MatchesResourcePath(request_.path());
  }

  base::Error Invoke(const base::Context& ctx) override {
    if (env().handler == nullptr) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      return Enqueue(std::move(msg));
    }
    // The call owns its wire request and reads it no more, so its strings move into the
    // record.
    const CallResourceRequest req = CallResourceRequestFromProto(std::move(request_));
    return env().handler->CallResource(ctx, req, *this);
  }
};

class ResourceAdapter final : public Resource, public QueuedService {
 public:
  explicit ResourceAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        call_resource_{
            this, &Resource::RequestCallResource, &env_,
            ServerMethodMetrics::For("/pluginv2.Resource/CallResource",
                                     grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)} {}

  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(CallQueue* queue) override { ResourceCall::Arm(&call_resource_, queue); }

 private:
  const internal::AdapterEnv env_;
  const ResourceCall::Method call_resource_;
};

}  // namespace

std::shared_ptr<QueuedService> NewResourceAdapter(std::shared_ptr<Handler> handler,
                                                  AdapterOptions opts) {
  return std::make_shared<ResourceAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
