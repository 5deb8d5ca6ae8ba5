// From serve options to the gRPC services a server registers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/backend/call_queue.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/middleware.h"

namespace sdk::backend {

struct GRPCSettings {
  int64_t max_receive_msg_size = 0;  // 0 or less: 16 MiB
  int64_t max_send_msg_size = 0;     // 0 or less: the gRPC default
};

// Calls that the handler answers from memory without ever waiting: no network, no file, no
// lock held across I/O. The service adapters run them on the thread polling the call queue that
// took them, which saves handing each call to the worker pool and the answer back (two thread
// wake-ups per call); every other call runs on the pool. A call listed here that blocks would
// stall the calls behind it.
struct InlineCalls {
  bool check_health = false;
  // CallResource paths answered inline, each written with its leading "/"; a request's Path
  // matches with or without it.
  std::vector<std::string> resource_paths;

  bool MatchesResourcePath(std::string_view path) const;
};

struct ServeOpts {
  std::shared_ptr<Handler> check_health_handler;
  std::shared_ptr<Handler> call_resource_handler;
  std::shared_ptr<Handler> query_data_handler;
  std::shared_ptr<Handler> query_chunked_data_handler;
  std::shared_ptr<Handler> stream_handler;
  // Admission and conversion are never given by this program; their services are not
  // registered.
  GRPCSettings grpc_settings;
  std::vector<MiddlewarePtr> handler_middlewares;
  InlineCalls inline_calls;
};

// A gRPC service registered under a framework name ("diagnostics", "resource", ...).
struct NamedService {
  std::string name;
  std::shared_ptr<QueuedService> service;
};

// Wraps the options' handlers in the default middlewares followed by `handler_middlewares`,
// and builds the service adapters around the composed handler.
base::Result<std::vector<NamedService>> GRPCServeOpts(const ServeOpts& opts);

// Applies the default server options: send limit (only when set), receive limit, and the
// server-metrics interceptor (it replaces interceptors set earlier on `builder`). Crash
// recovery sits inside the service adapters, around each handler call.
void ApplyDefaultServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& settings);

}  // namespace sdk::backend
