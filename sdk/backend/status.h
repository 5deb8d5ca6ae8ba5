// gRPC status errors: an Error whose detail is a gRPC status code and message. The service
// adapters end a call with that status; any other error reaches the host as status Unknown
// with the error's text.
#pragma once

#include <string>

#include "base/error.h"

namespace sdk::backend {

struct GrpcStatus final : base::ErrorDetail {
  GrpcStatus(int c, std::string m) : code(c), message(std::move(m)) {}
  int code;  // a grpc::StatusCode value
  std::string message;
};

// An error that ends the call with this gRPC status.
base::Error StatusError(int grpc_code, std::string message);
// Status Unimplemented, message "unimplemented".
base::Error Unimplemented();
// The gRPC status code of `err` (Unknown for errors that carry none; OK for the empty error).
int StatusCodeOf(const base::Error& err);

}  // namespace sdk::backend
