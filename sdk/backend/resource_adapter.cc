// The Resource service: CallResource as a server stream fed by the handler's sender. The method
// is served raw: the call parses its request itself, so that the plugin context the host sends
// with every call is parsed and converted only when its bytes change (see
// CallResourceRequestFromWire), and writes its answers' bytes itself, on the thread that sends
// them.
#include <grpcpp/support/proto_buffer_reader.h>

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"

namespace sdk::backend {

namespace {

using Resource = pluginv2::Resource::WithRawMethod_CallResource<pluginv2::Resource::Service>;

// Requests up to this size that arrive in several pieces are joined to be read as one; larger
// ones are parsed from their pieces.
constexpr size_t kMostJoinedRequestBytes = size_t{64} * 1024;

base::Result<CallResourceRequest> ParseRequest(const grpc::ByteBuffer& wire) {
  grpc::Slice slice;
  if (wire.TrySingleSlice(&slice).ok() ||
      (wire.Length() <= kMostJoinedRequestBytes && wire.DumpToSingleSlice(&slice).ok())) {
    return CallResourceRequestFromWire(
        std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()));
  }
  grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&wire));
  return CallResourceRequestFromWire(reader);
}

class ResourceCall final : public internal::WriteCall<Resource, grpc::ByteBuffer, grpc::ByteBuffer>,
                           public CallResourceResponseSender {
 public:
  static void Arm(const Method* method, CallQueue* queue) {
    for (int i = 0; i < kWaitingCallsPerMethod; ++i) new ResourceCall(method, queue);
  }

  // The record is written to the wire bytes directly, on the sending thread.
  base::Error Send(const CallResourceResponse& resp) override {
    const size_t bytes = CallResourceResponseWireSize(resp);
    // The library cannot take a message beyond this size.
    if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return base::Errorf(base::Code::kResourceExhausted,
                          "response message of {} bytes is too large to send", bytes);
    }
    grpc::Slice slice(bytes);
    // The fresh slice is this call's alone until the buffer below takes it.
    WriteCallResourceResponse(resp, const_cast<uint8_t*>(slice.begin()));
    grpc::ByteBuffer wire(&slice, 1);
    return Enqueue(std::move(wire));
  }

 private:
  ResourceCall(const Method* method, CallQueue* queue) : WriteCall(method) { Ask(queue); }

  void Next() override { new ResourceCall(method(), queue()); }

  // The record lives as long as the call: it is freed once the answer is out.
  void Arrived() override {
    request_record_ = ParseRequest(request_);
    request_.Clear();
  }

  // The 501 answer of an adapter without handler needs no worker, nor does a request that does
  // not parse, nor do the paths the handler answers from memory.
  bool RunHere() const override {
    return env().handler == nullptr || !request_record_.ok() ||
           env().inline_calls.MatchesResourcePath(request_record_->path);
  }

  base::Error Invoke(const base::Context& ctx) override {
    // Answered with the status the library gives a request it cannot parse.
    if (!request_record_.ok()) {
      return StatusError(grpc::StatusCode::INTERNAL, request_record_.error().Message());
    }
    if (env().handler == nullptr) return Send(CallResourceResponse{.status = 501});
    return env().handler->CallResource(ctx, *request_record_, *this);
  }

  base::Result<CallResourceRequest> request_record_{CallResourceRequest{}};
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
