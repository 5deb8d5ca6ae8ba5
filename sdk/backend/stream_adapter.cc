// The Stream service: SubscribeStream, PublishStream and RunStream through the handler.
#include <utility>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

using Stream = pluginv2::Stream::AsyncService;
constexpr auto kUnary = grpc::experimental::ServerRpcInfo::Type::UNARY;

// Passed to PacketCall as a template argument, so its signature has to match what that template
// expects.
void FillPacket(pluginv2::StreamPacket& msg, const std::string& data) { msg.set_data(data); }

base::Error InvokeRun(Handler& handler, const base::Context& ctx,
                      const pluginv2::RunStreamRequest& req, PacketSender& sender) {
  // The handler gets a reference to this local, so it must not keep it after RunStream returns.
  const StreamRequest rec = StreamRequestFromProto(req);
  return handler.RunStream(ctx, rec, sender);
}

// SubscribeStream or PublishStream through the handler's member `Op`.
template <class Req, class Resp,
          base::Result<StreamResponse> (Handler::*Op)(const base::Context&, const StreamRequest&)>
struct StreamFn {
  // Borrowed from the adapter's env_, which has to outlive every call that uses this functor.
  Handler* handler;
  base::Error operator()(const base::Context& ctx, const Req& req, Resp* resp) const {
    // Checked before the request is converted, so without a handler even a malformed request is
    // answered with Unimplemented.
    if (handler == nullptr) return Unimplemented();
    const StreamRequest rec = StreamRequestFromProto(req);
    // A call through a pointer to a virtual member still dispatches to the override, so a handler
    // that implements Op is reached here.
    base::Result<StreamResponse> res = (handler->*Op)(ctx, rec);
    // The handler's error is passed on as it is, with any gRPC status detail intact, and resp is
    // left untouched.
    if (!res.ok()) return res.error();
    // The conversion reports an error of its own, so a call can fail even after the handler
    // succeeded.
    return StreamResponseToProto(*res, resp);
  }
};

using SubscribeFn = StreamFn<pluginv2::SubscribeStreamRequest, pluginv2::SubscribeStreamResponse,
                             &Handler::SubscribeStream>;
using PublishFn = StreamFn<pluginv2::PublishStreamRequest, pluginv2::PublishStreamResponse,
                           &Handler::PublishStream>;
using SubscribeCall =
    internal::UnaryCall<Stream, pluginv2::SubscribeStreamRequest, pluginv2::SubscribeStreamResponse,
                        SubscribeFn, internal::OnPool>;
using PublishCall =
    internal::UnaryCall<Stream, pluginv2::PublishStreamRequest, pluginv2::PublishStreamResponse,
                        PublishFn, internal::OnPool>;
using RunCall =
    internal::PacketCall<Stream, pluginv2::StreamPacket, pluginv2::RunStreamRequest, &FillPacket>;

// Binds the three stream RPCs to one handler. Each Method record keeps pointers to this object and
// its env_, so the adapter must stay at one address; NewStreamAdapter creates it in place on the
// heap.
class StreamAdapter final : public Stream, public QueuedService {
 public:
  explicit StreamAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        subscribe_{{this, &Stream::RequestSubscribeStream, &env_,
                    ServerMethodMetrics::For("/pluginv2.Stream/SubscribeStream", kUnary)},
                   SubscribeFn{env_.handler.get()},
                   internal::OnPool{}},
        publish_{{this, &Stream::RequestPublishStream, &env_,
                  ServerMethodMetrics::For("/pluginv2.Stream/PublishStream", kUnary)},
                 PublishFn{env_.handler.get()},
                 internal::OnPool{}},
        run_{{this, &Stream::RequestRunStream, &env_,
              ServerMethodMetrics::For("/pluginv2.Stream/RunStream",
                                       grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING)},
             &InvokeRun} {}

  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  // gRPC accepts requests for calls only on a service that is registered with a started server, so
  // Register has to come first. A method left out here would still be registered, but this adapter
  // would not arm it.
  void Arm(CallQueue* queue) override {
    SubscribeCall::Arm(&subscribe_, queue);
    PublishCall::Arm(&publish_, queue);
    RunCall::Arm(&run_, queue);
  }

 private:
  // Has to stay the first member: members are initialised in declaration order, and the records
  // below read env_.handler and take the address of env_. It is also destroyed after them.
  const internal::AdapterEnv env_;
  const SubscribeCall::Method subscribe_;
  const PublishCall::Method publish_;
  const RunCall::Method run_;
};

}  // namespace

// The shared pointer moves into the adapter's environment, which is where the raw handler pointers
// of the subscribe and publish functors come from.
std::shared_ptr<QueuedService> NewStreamAdapter(std::shared_ptr<Handler> handler,
                                                AdapterOptions opts) {
  return std::make_shared<StreamAdapter>(internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
