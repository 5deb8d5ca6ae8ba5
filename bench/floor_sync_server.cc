// The gRPC floor on the synchronous server API: CheckHealth and CallResource answered with a
// fixed record, nothing else. Usage: floor_sync_server <unix socket path>.
#include <grpcpp/grpcpp.h>

#include "bench/floor_server.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

class Diagnostics final : public pluginv2::Diagnostics::Service {
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* resp) override {
    *resp = bench::FixedHealthResponse();
    return grpc::Status::OK;
  }
};

class Resource final : public pluginv2::Resource::Service {
  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest*,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    // The only message of the stream goes out together with the end of the call.
    writer->WriteLast(bench::FixedResourceResponse(), grpc::WriteOptions());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Diagnostics diagnostics;
  Resource resource;
  return bench::RunFloorServer("floor_sync_server", argc, argv, {&diagnostics, &resource});
}
