// The gRPC floor on the callback (reactor) server API: CheckHealth and CallResource answered
// with a fixed record on gRPC's own threads, nothing else. Usage:
// floor_callback_server <unix socket path>.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <memory>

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
  auto socket = bench::FloorSocketFromArgs(argc, argv);
  if (!socket) return 2;
  bench::PrepareStopSignals();

  Diagnostics diagnostics;
  Resource resource;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(bench::FloorListenUri(*socket), grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.RegisterService(&diagnostics);
  builder.RegisterService(&resource);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "floor_callback_server: cannot listen on %s\n", socket->c_str());
    return 1;
  }
  bench::PrintFloorHandshake(*socket);
  bench::WaitForStopSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
