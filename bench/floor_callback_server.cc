// The gRPC floor on the callback (reactor) server API: CheckHealth and CallResource answered
// with a fixed record on gRPC's own threads, nothing else. Usage:
// floor_callback_server <unix socket path>.
#include <grpcpp/grpcpp.h>

#include "bench/floor_server.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

class Diagnostics final : public pluginv2::Diagnostics::CallbackService {
  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* ctx,
                                        const pluginv2::CheckHealthRequest*,
                                        pluginv2::CheckHealthResponse* resp) override {
    *resp = bench::FixedHealthResponse();
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Sends the one record together with the end of the call, then frees itself.
class FixedWriter final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse> {
 public:
  FixedWriter() {
    StartWriteAndFinish(&bench::FixedResourceResponse(), grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }
};

class Resource final : public pluginv2::Resource::CallbackService {
  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext*, const pluginv2::CallResourceRequest*) override {
    return new FixedWriter;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Diagnostics diagnostics;
  Resource resource;
  return bench::RunFloorServer("floor_callback_server", argc, argv, {&diagnostics, &resource});
}
