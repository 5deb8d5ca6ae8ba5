// The framework's own gRPC services beside the app's: the controller through which the host
// stops the plugin, the connection broker stream, and the stream of forwarded standard output
// and standard error, the health service, and the answer to calls of unknown methods. All are
// served from the call queue (sdk/backend/call_queue.h).
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/health/v1/health.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "sdk/backend/call_queue.h"
#include "sdk/backend/grpcplugin/stdio.h"

namespace sdk::grpcplugin {

// Answers Shutdown and then runs `on_shutdown` (once the answer is done), which stops the
// server from another thread: the call queue's thread must not wait for the server to stop.
class ControllerService final : public plugin::GRPCController::AsyncService,
                                public backend::QueuedService {
 public:
  explicit ControllerService(std::function<void()> on_shutdown)
      : on_shutdown_(std::move(on_shutdown)) {}
  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(backend::CallQueue* queue) override;

 private:
  std::function<void()> on_shutdown_;
};

// Accepts the host's broker stream and reads it until the host closes it. This plugin offers
// no brokered connections, so nothing is ever sent on it.
class BrokerService final : public plugin::GRPCBroker::AsyncService, public backend::QueuedService {
 public:
  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(backend::CallQueue* queue) override;
};

// Streams what the hub receives to each caller of StreamStdio until the call ends. Each stream
// buffers at most `max_buffered_bytes` (oldest chunks dropped first) while the host is slow.
class StdioService final : public plugin::GRPCStdio::AsyncService, public backend::QueuedService {
 public:
  explicit StdioService(std::shared_ptr<StdioHub> hub, size_t max_buffered_bytes = 1 << 20)
      : hub_(std::move(hub)), max_buffered_bytes_(max_buffered_bytes) {}
  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(backend::CallQueue* queue) override;

  const std::shared_ptr<StdioHub>& hub() const { return hub_; }
  size_t max_buffered_bytes() const { return max_buffered_bytes_; }

 private:
  std::shared_ptr<StdioHub> hub_;
  size_t max_buffered_bytes_;
};

// The standard health service. The overall status ("") is SERVING from the start; Check of a
// service without a status fails with NotFound "unknown service"; Watch sends the current
// status (SERVICE_UNKNOWN for a service without one) and then every change, until the caller
// leaves. `Shutdown` makes every status NOT_SERVING for good.
class HealthService final : public grpc::health::v1::Health::AsyncService,
                            public backend::QueuedService {
 public:
  HealthService();
  ~HealthService() override;
  void SetServingStatus(const std::string& service, bool serving);
  void Shutdown();

  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  void Arm(backend::CallQueue* queue) override;

  class Watcher;
  // For the calls: the status of `service` (nullopt when it has none), and the watchers.
  std::optional<grpc::health::v1::HealthCheckResponse::ServingStatus> Status(
      const std::string& service);
  // Adds `w` and gives it the current status of its service.
  void AddWatcher(Watcher* w, const std::string& service);
  void RemoveWatcher(Watcher* w);

 private:
  void SetStatus(const std::string& service,
                 grpc::health::v1::HealthCheckResponse::ServingStatus status);

  std::mutex mu_;
  std::map<std::string, grpc::health::v1::HealthCheckResponse::ServingStatus>
      statuses_;                                   // guarded by mu_
  std::multimap<std::string, Watcher*> watchers_;  // guarded by mu_
  bool shut_down_ = false;                         // guarded by mu_
};

// The message for a call that no registered service takes, worded as the host's own servers
// word it: "unknown service <service>", or "unknown method <method> for service <service>" when
// the service is known to this program's protocol but the method is not. `full_method` is
// "/<service>/<method>".
std::string UnknownCallMessage(std::string_view full_method);

// Answers every call that no registered service takes with status Unimplemented and
// UnknownCallMessage.
class UnknownCallService final : public backend::QueuedService {
 public:
  void Register(grpc::ServerBuilder& builder) override {
    builder.RegisterAsyncGenericService(&generic_);
  }
  void Arm(backend::CallQueue* queue) override;

 private:
  grpc::AsyncGenericService generic_;
};

}  // namespace sdk::grpcplugin
