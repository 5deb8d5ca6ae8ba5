// The framework's own gRPC services beside the app's: the controller through which the host
// stops the plugin, the connection broker stream, and the stream of forwarded standard output
// and standard error. All use the callback API.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "sdk/backend/grpcplugin/stdio.h"

namespace sdk::grpcplugin {

// Answers Shutdown and then runs `on_shutdown` (once the answer is done), which stops the
// server from another thread: a callback of the server must not wait for the server to stop.
class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(std::function<void()> on_shutdown)
      : on_shutdown_(std::move(on_shutdown)) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context,
                                     const plugin::Empty* request,
                                     plugin::Empty* response) override;

 private:
  std::function<void()> on_shutdown_;
};

// Accepts the host's broker stream and reads it until the host closes it. This plugin offers
// no brokered connections, so nothing is ever sent on it.
class BrokerService final : public plugin::GRPCBroker::CallbackService {
 public:
  grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* context) override;
};

// Streams what the hub receives to each caller of StreamStdio until the call ends. Each stream
// buffers at most `max_buffered_bytes` (oldest chunks dropped first) while the host is slow.
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  explicit StdioService(std::shared_ptr<StdioHub> hub, size_t max_buffered_bytes = 1 << 20)
      : hub_(std::move(hub)), max_buffered_bytes_(max_buffered_bytes) {}
  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

 private:
  std::shared_ptr<StdioHub> hub_;
  size_t max_buffered_bytes_;
};

// The message for a call that no registered service takes, worded as the host's own servers
// word it: "unknown service <service>", or "unknown method <method> for service <service>" when
// the service is known to this program's protocol but the method is not. `full_method` is
// "/<service>/<method>".
std::string UnknownCallMessage(std::string_view full_method);

// Answers every call that no registered service takes with status Unimplemented and
// UnknownCallMessage.
class UnknownCallService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

}  // namespace sdk::grpcplugin
