// The gRPC services of the plugin protocol, served from the call queue (call_queue.h). Each call
// builds its own Context (cancelled with the call, the call's deadline, the incoming metadata
// as `IncomingMetadata`), converts the wire request, runs the handler on the worker pool (on
// the queue's thread only for the calls that `inline_calls` lists as answered from memory),
// converts the answer back and ends the call with the handler's error
// turned into a gRPC status. A handler that throws is answered by crash recovery.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "sdk/backend/call_queue.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/serve.h"

namespace sdk::backend {

struct AdapterOptions {
  // Where handlers run; required.
  std::shared_ptr<base::WorkerPool> pool;
  // Where crash reports go; the process-wide logger when absent.
  std::optional<log::Logger> logger;
  // A streaming handler's Send waits while more than this many bytes of earlier messages are
  // still waiting to be written, so that a fast producer cannot fill memory.
  size_t max_pending_bytes = 4 << 20;
  // Calls run on the call queue's thread instead of the pool.
  InlineCalls inline_calls;
};

// CheckHealth through `handler` (OK with empty message and details when it is null), and
// CollectMetrics from the process-wide registry (never through the handler).
std::shared_ptr<QueuedService> NewDiagnosticsAdapter(std::shared_ptr<Handler> handler,
                                                     AdapterOptions opts);
// CallResource: every record the handler sends becomes one message, in order. Without a handler
// the call gets a single message with code 501.
std::shared_ptr<QueuedService> NewResourceAdapter(std::shared_ptr<Handler> handler,
                                                  AdapterOptions opts);
// QueryData and QueryChunkedData.
std::shared_ptr<QueuedService> NewDataAdapter(std::shared_ptr<Handler> handler,
                                              AdapterOptions opts);
// SubscribeStream, PublishStream and RunStream.
std::shared_ptr<QueuedService> NewStreamAdapter(std::shared_ptr<Handler> handler,
                                                AdapterOptions opts);

// The named services around an already composed handler: "diagnostics" always, then
// "resource", "data" and "stream" for the operations in `services` (Handler::kCallResource,
// kQueryData, kStream).
std::vector<NamedService> NewNamedServices(const std::shared_ptr<Handler>& handler,
                                           unsigned services, const AdapterOptions& opts);

// The status that ends a call whose handler returned `err`: a `GrpcStatus` detail keeps its
// code and message; any other failure is Unknown with the error's text.
grpc::Status ToGrpcStatus(const base::Error& err);

// The maximum number of handler threads: `value` (the environment variable
// STRIDEWELL_MAX_CONCURRENT_CALLS) as a positive decimal integer, or 256 when it is unset or
// empty. Anything else is an error that names the variable.
base::Result<size_t> MaxConcurrentCalls(const char* value);

// The process-wide pool on which every adapter built by GRPCServeOpts runs its handlers, sized
// from STRIDEWELL_MAX_CONCURRENT_CALLS on first use. It lives for the process.
base::Result<std::shared_ptr<base::WorkerPool>> DefaultCallPool();

}  // namespace sdk::backend
