// The standard gRPC server metrics (calls started and handled, stream messages received and
// sent, handling time), for every service of the server, the framework's included: counted by
// a server interceptor, except for the methods whose services count their calls themselves
// (the plugin protocol's service adapters). The families are registered once in the process-wide
// registry that CollectMetrics reports.
//
//   builder.experimental().SetInterceptorCreators(...NewServerMetricsInterceptorFactory()...);
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <memory>
#include <string_view>

namespace sdk::backend {

// The interceptor factory; registers the metric families on first use. It leaves alone the
// methods whose services count their calls themselves through `ServerMethodMetrics`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory();

namespace internal {
class MethodSeries;
}  // namespace internal

// The server metrics of one method, for a service that counts its calls itself (the service
// adapters do: a call that passes an interceptor costs gRPC more than all of the counting).
// Taking it tells the interceptor to leave the method alone. Looked up once; cheap to copy.
class ServerMethodMetrics {
 public:
  // `full_method` as gRPC names it ("/package.Service/Method").
  static ServerMethodMetrics For(std::string_view full_method,
                                 grpc::experimental::ServerRpcInfo::Type type);

  // A call has started, with its request message received.
  void Started() const;
  // One response message goes out.
  void Sent() const;
  // The call ends with `code`; its handling time is measured from `start`.
  void Handled(int code, std::chrono::steady_clock::time_point start) const;

 private:
  explicit ServerMethodMetrics(internal::MethodSeries* series) : series_(series) {}
  internal::MethodSeries* series_;
};

// The name of a gRPC status code as the metrics label it ("OK", "Canceled", "Unknown", ...);
// codes outside the known range are "Code(<n>)".
std::string GrpcCodeName(int code);

}  // namespace sdk::backend
