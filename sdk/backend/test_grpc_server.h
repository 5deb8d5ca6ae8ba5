// Test helpers for the service adapters: a real gRPC server on a Unix socket in a temporary
// directory, built with the default server options and served from the call queue (polled by
// a few threads at all times unless told otherwise), and a client channel to it; plus a
// `Handler` whose operations are plain functions.
#pragma once

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/serve.h"

namespace sdk::backend::testing {

class TestServer {
 public:
  explicit TestServer(std::vector<NamedService> services, const GRPCSettings& settings = {},
                      CallQueue::Options queue_options = {.max_threads = 2, .min_threads = 2})
      : services_(std::move(services)) {
    // Keeps the library initialised for the whole test binary: its teardown after the last
    // server and channel of a test can block for seconds.
    static const bool kept_initialised = (grpc_init(), true);
    (void)kept_initialised;
    char dir[] = "/tmp/sw-adapters-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    address_ = "unix:" + dir_ + "/plugin.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    ApplyDefaultServerOptions(builder, settings);
    std::vector<QueuedService*> queued;
    for (const NamedService& s : services_) {
      s.service->Register(builder);
      queued.push_back(s.service.get());
    }
    queue_ = std::make_unique<CallQueue>(builder, queue_options);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("server did not start");
    queue_->Start(queued);
  }

  ~TestServer() {
    Stop(std::chrono::system_clock::now() + std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops as the serve loop does: the server (cancelling the calls still running at
  // `deadline`), then the queues once every accepted call is over. Only the first call counts.
  void Stop(std::chrono::system_clock::time_point deadline) {
    if (stopped_) return;
    stopped_ = true;
    server_->Shutdown(deadline);
    server_->Wait();
    queue_->Stop();
  }

  const CallQueue& queue() const { return *queue_; }

  // A channel without size limits of its own, so that the server's limits are what is tested.
  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments args = {}) const {
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    return grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args);
  }

 private:
  std::vector<NamedService> services_;
  std::string dir_;
  std::string address_;
  std::unique_ptr<CallQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

// A handler whose operations are the functions set on it; the others answer Unimplemented.
class FuncHandler final : public Handler {
 public:
  std::function<base::Result<CheckHealthResult>(const base::Context&, const CheckHealthRequest&)>
      check_health;
  std::function<base::Error(const base::Context&, const CallResourceRequest&,
                            CallResourceResponseSender&)>
      call_resource;
  std::function<base::Result<QueryDataResponse>(const base::Context&, const QueryDataRequest&)>
      query_data;
  std::function<base::Result<StreamResponse>(const base::Context&, const StreamRequest&)>
      subscribe_stream;
  std::function<base::Error(const base::Context&, const StreamRequest&, PacketSender&)> run_stream;

  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override {
    return check_health ? check_health(ctx, req) : Handler::CheckHealth(ctx, req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return call_resource ? call_resource(ctx, req, sender)
                         : Handler::CallResource(ctx, req, sender);
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    return query_data ? query_data(ctx, req) : Handler::QueryData(ctx, req);
  }
  base::Result<StreamResponse> SubscribeStream(const base::Context& ctx,
                                               const StreamRequest& req) override {
    return subscribe_stream ? subscribe_stream(ctx, req) : Handler::SubscribeStream(ctx, req);
  }
  base::Error RunStream(const base::Context& ctx, const StreamRequest& req,
                        PacketSender& sender) override {
    return run_stream ? run_stream(ctx, req, sender) : Handler::RunStream(ctx, req, sender);
  }
};

}  // namespace sdk::backend::testing
