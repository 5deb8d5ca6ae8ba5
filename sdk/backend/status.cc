/*
 * Turns gRPC status codes into errors and reads them back. StatusError sorts the code into a
 * base::Code kind and also attaches the exact code and message as a GrpcStatus detail.
 * StatusCodeOf looks at that detail, not at the kind, so codes that share a kind still come back
 * unchanged.
 */
#include "sdk/backend/status.h"

#include <grpcpp/support/status_code_enum.h>

#include <memory>

namespace sdk::backend {

namespace {

// The error kind that matches a gRPC code, so that `Is(err, Code::...)` sees status errors too.
base::Code KindOf(int grpc_code) {
  switch (grpc_code) {
    case grpc::StatusCode::CANCELLED:
      return base::Code::kCanceled;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return base::Code::kInvalidArgument;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return base::Code::kDeadlineExceeded;
    case grpc::StatusCode::NOT_FOUND:
      return base::Code::kNotFound;
    case grpc::StatusCode::ALREADY_EXISTS:
      return base::Code::kAlreadyExists;
    case grpc::StatusCode::PERMISSION_DENIED:
      return base::Code::kPermissionDenied;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return base::Code::kResourceExhausted;
    case grpc::StatusCode::UNIMPLEMENTED:
      return base::Code::kUnimplemented;
    case grpc::StatusCode::INTERNAL:
      return base::Code::kInternal;
    case grpc::StatusCode::UNAVAILABLE:
      return base::Code::kUnavailable;
    case grpc::StatusCode::UNAUTHENTICATED:
      return base::Code::kUnauthenticated;
    // ABORTED, OUT_OF_RANGE and other codes without a case share this kind; StatusError(ABORTED,
    // ...) is kUnknown here, yet StatusCodeOf still gives ABORTED.
    default:
      return base::Code::kUnknown;
  }
}

}  // namespace

base::Error StatusError(int grpc_code, std::string message) {
  // The message is needed twice, as error text and in the detail, so each move below has its own
  // string.
  std::string text = message;
  return base::Error::New(KindOf(grpc_code), std::move(text),
                          std::make_shared<const GrpcStatus>(grpc_code, std::move(message)));
}

base::Error Unimplemented() {
  // Built on the first call; later calls return copies of the same error.
  static const base::Error err = StatusError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  return err;
}

int StatusCodeOf(const base::Error& err) {
  if (err.ok()) return grpc::StatusCode::OK;
  if (const auto* s = base::As<GrpcStatus>(err)) return s->code;
  // An error without the detail ends here whatever its kind, even kNotFound.
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace sdk::backend
