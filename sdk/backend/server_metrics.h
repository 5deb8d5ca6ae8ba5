// The standard gRPC server metrics (calls started and handled, stream messages received and
// sent, handling time), counted by a server interceptor so that every service of the server is
// covered, the framework's included. The families are registered once in the process-wide
// registry that CollectMetrics reports.
//
//   builder.experimental().SetInterceptorCreators(...NewServerMetricsInterceptorFactory()...);
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string_view>

namespace sdk::backend {

// The interceptor factory; registers the metric families on first use.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory();

// The name of a gRPC status code as the metrics label it ("OK", "Canceled", "Unknown", ...);
// codes outside the known range are "Code(<n>)".
std::string GrpcCodeName(int code);

}  // namespace sdk::backend
