// The gRPC floor on the completion-queue API, served as the plugin serves: one queue polled by
// one thread of ours, calls answered with a fixed record on that thread, nothing else. Usage:
// floor_queue_server <unix socket path>.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/floor_server.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpcplugin/mutex_mode.h"

namespace {

using Resource = pluginv2::Resource::AsyncService;
using Diagnostics = pluginv2::Diagnostics::AsyncService;

// Calls of each method waiting for the client, as the plugin keeps them.
constexpr int kWaiting = 8;

class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// Asks for one call; on arrival asks for the next, then answers with the record and the end of
// the call together; frees itself when that is done.
class ResourceCall final : public Tag {
 public:
  ResourceCall(Resource* service, grpc::ServerCompletionQueue* cq) : service_(service), cq_(cq) {
    service_->RequestCallResource(&ctx_, &req_, &writer_, cq_, cq_, this);
  }
  void Proceed(bool ok) override {
    if (answered_ || !ok) {
      delete this;
      return;
    }
    answered_ = true;
    new ResourceCall(service_, cq_);
    writer_.WriteAndFinish(bench::FixedResourceResponse(), grpc::WriteOptions(), grpc::Status::OK,
                           this);
  }

 private:
  Resource* const service_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  pluginv2::CallResourceRequest req_;
  grpc::ServerAsyncWriter<pluginv2::CallResourceResponse> writer_{&ctx_};
  bool answered_ = false;
};

class HealthCall final : public Tag {
 public:
  HealthCall(Diagnostics* service, grpc::ServerCompletionQueue* cq) : service_(service), cq_(cq) {
    service_->RequestCheckHealth(&ctx_, &req_, &responder_, cq_, cq_, this);
  }
  void Proceed(bool ok) override {
    if (answered_ || !ok) {
      delete this;
      return;
    }
    answered_ = true;
    new HealthCall(service_, cq_);
    responder_.Finish(bench::FixedHealthResponse(), grpc::Status::OK, this);
  }

 private:
  Diagnostics* const service_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  pluginv2::CheckHealthRequest req_;
  grpc::ServerAsyncResponseWriter<pluginv2::CheckHealthResponse> responder_{&ctx_};
  bool answered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> socket = bench::FloorSocketFromArgs(argc, argv);
  if (!socket) return 2;
  // The same library set-up as the plugin's executable (see floor_server.cc).
  sdk::grpcplugin::DisableMutexDeadlockDetection();
  bench::PrepareStopSignals();
  Resource resource;
  Diagnostics diagnostics;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(bench::FloorListenUri(*socket), grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.RegisterService(&resource);
  builder.RegisterService(&diagnostics);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "floor_queue_server: cannot listen on %s\n", socket->c_str());
    return 1;
  }
  for (int i = 0; i < kWaiting; ++i) {
    new ResourceCall(&resource, cq.get());
    new HealthCall(&diagnostics, cq.get());
  }
  std::thread poller([&cq] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
  });
  bench::PrintFloorHandshake(*socket);
  bench::WaitForStopSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  cq->Shutdown();
  poller.join();
  return 0;
}
