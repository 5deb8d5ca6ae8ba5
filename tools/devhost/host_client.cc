/*
 * Turns host-side calls into gRPC requests to the plugin process and gathers what comes back. Call
 * builds a resource request through BuildRequest, then folds the stream of response messages into
 * one ResourceAnswer; CheckHealth and CollectMetrics are single request-reply calls. A
 * grpc::ClientContext serves one call, so each of the three makes its own and sets the deadline on
 * it before sending.
 */
#include "tools/devhost/host_client.h"

#include <strings.h>

namespace devhost {
namespace {

// More than any route answers; past it the call is cancelled rather than held in memory.
constexpr size_t kMaxAnswerBytes = 256u << 20;

void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds timeout) {
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}

void Prepare(grpc::ClientContext& ctx, const CallOptions& opts) {
  SetDeadline(ctx, opts.timeout);
  for (const auto& [key, value] : opts.metadata) ctx.AddMetadata(key, value);
}

// Gives the unary calls one error form. Call does not use it, since a failed stream is reported in
// ResourceAnswer::rpc next to whatever arrived before the failure.
base::Error RpcError(std::string_view what, const grpc::Status& st) {
  return base::Errorf(base::Code::kUnavailable, "{}: gRPC status {}: {}", what,
                      static_cast<int>(st.error_code()), st.error_message());
}

}  // namespace

std::string ResourceAnswer::Header(std::string_view name) const {
  for (const auto& [key, values] : headers) {
    // Sizes are compared first because strncasecmp looks at name.size() bytes at most, so
    // "Content" would otherwise match "Content-Type". A name with no values is passed over.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0 &&
        !values.empty()) {
      return values.front();
    }
  }
  return {};
}

HostClient::HostClient(const Upstreams& upstreams, PluginProcess& plugin)
    : upstreams_(upstreams), plugin_(plugin) {}

base::Result<ResourceAnswer> HostClient::Call(std::string_view method, std::string_view target,
                                              std::string body, const CallOptions& opts) const {
  ASSIGN_OR_RETURN(pluginv2::CallResourceRequest req,
                   BuildRequest(method, target, std::move(body), opts));
  grpc::ClientContext ctx;
  Prepare(ctx, opts);
  auto reader = plugin_.resource().CallResource(&ctx, req);
  ResourceAnswer answer;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
    // The first message sets the status; codes of later messages are ignored, while their headers
    // and bodies are still added.
    if (answer.messages++ == 0) answer.status = msg.code();
    for (const auto& [name, list] : msg.headers()) {
      auto& values = answer.headers[name];
      values.insert(values.end(), list.values().begin(), list.values().end());
    }
    answer.body += msg.body();
    if (answer.body.size() > kMaxAnswerBytes) {
      ctx.TryCancel();
      // Finish must follow the cancel, since a gRPC reader has to be finished before it is
      // destroyed; its status is dropped in favour of the size error.
      reader->Finish();
      return base::Errorf(base::Code::kResourceExhausted,
                          "CallResource {}: answer exceeded {} bytes", req.path(), kMaxAnswerBytes);
    }
  }
  answer.rpc = reader->Finish();
  return answer;
}

base::Result<pluginv2::CheckHealthResponse> HostClient::CheckHealth(const CallOptions& opts) const {
  ASSIGN_OR_RETURN(std::optional<DevUser> user, CallUser(upstreams_, opts));
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = upstreams_.PluginContext(user ? &*user : nullptr);
  if (opts.edit_context) opts.edit_context(*req.mutable_plugincontext());
  for (const auto& [name, value] : opts.headers) (*req.mutable_headers())["http_" + name] = value;
  grpc::ClientContext ctx;
  Prepare(ctx, opts);
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = plugin_.diagnostics().CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return RpcError("CheckHealth", st);
  return resp;
}

base::Result<std::string> HostClient::CollectMetrics(std::chrono::milliseconds timeout) const {
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = upstreams_.PluginContext(nullptr);
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = plugin_.diagnostics().CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return RpcError("CollectMetrics", st);
  return resp.metrics().prometheus();
}

}  // namespace devhost
