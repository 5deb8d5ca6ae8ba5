#include "sdk/backend/service_adapters.h"

#include <grpcpp/support/status_code_enum.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/tracing.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/records.h"
#include "sdk/backend/status.h"

namespace sdk::backend {

namespace internal {

grpc::Status StoppingStatus() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
}

const base::Error& StreamClosed() {
  static const base::Error err =
      base::Error::Sentinel("send on a closed call stream", base::Code::kCanceled);
  return err;
}

base::Context CallContext::Build(const grpc::ServerContext& sc) const {
  base::Context ctx = root_;
  const auto deadline = sc.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    // Deadlines further away than a year are no deadline in practice; skipping them also keeps
    // the steady-clock arithmetic far from overflow.
    if (left < std::chrono::hours(24 * 365)) {
      ctx = ctx.WithDeadline(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
  }
  IncomingMetadata md;
  for (const auto& [key, value] : sc.client_metadata()) {
    md.entries.emplace(std::string(key.data(), key.size()),
                       std::string(value.data(), value.size()));
  }
  // The host propagates its trace in the call's metadata; the call's spans continue it.
  if (md.entries.count(std::string(base::tracing::kTraceparentHeader)) > 0 ||
      md.entries.count(std::string(base::tracing::kUberTraceIDHeader)) > 0) {
    ctx = base::tracing::ExtractToContext(ctx, [&md](std::string_view name) {
      std::string joined;
      for (const std::string& v : md.Get(name)) {
        if (!joined.empty()) joined.push_back(',');
        joined += v;
      }
      return joined;
    });
  }
  return ctx.WithValue(std::move(md));
}

AdapterEnv MakeEnv(std::shared_ptr<Handler> handler, AdapterOptions opts) {
  log::Logger logger = log::DefaultLogger();
  if (opts.logger) logger = std::move(*opts.logger);
  return AdapterEnv{std::move(handler), std::move(opts.pool), std::move(logger),
                    opts.max_pending_bytes, std::move(opts.inline_calls)};
}

}  // namespace internal

grpc::Status ToGrpcStatus(const base::Error& err) {
  if (err.ok()) return grpc::Status::OK;
  const GrpcStatus* s = dynamic_cast<const GrpcStatus*>(err.Detail());
  const bool own = s != nullptr;
  if (!own) s = base::As<GrpcStatus>(err);
  // A failure never ends a call with OK, nor with a code gRPC does not know.
  if (s == nullptr || s->code <= grpc::StatusCode::OK ||
      s->code > grpc::StatusCode::UNAUTHENTICATED) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  }
  // A status wrapped in context keeps its code; the message is the whole text then.
  return grpc::Status(static_cast<grpc::StatusCode>(s->code), own ? s->message : err.Message());
}

base::Result<size_t> MaxConcurrentCalls(const char* value) {
  constexpr size_t kDefault = 256;
  if (value == nullptr || *value == '\0') return kDefault;
  const std::string_view text(value);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return base::Errorf(base::Code::kInvalidArgument,
                        "invalid STRIDEWELL_MAX_CONCURRENT_CALLS \"{}\": want a positive integer",
                        text);
  }
  return n;
}

base::Result<std::shared_ptr<base::WorkerPool>> DefaultCallPool() {
  // Built once and never destroyed: joining handler threads at process exit could outlast the
  // host's patience when a call is still waiting on the network.
  static const auto* pool = new base::Result<std::shared_ptr<base::WorkerPool>>(
      []() -> base::Result<std::shared_ptr<base::WorkerPool>> {
        ASSIGN_OR_RETURN(size_t max,
                         MaxConcurrentCalls(std::getenv("STRIDEWELL_MAX_CONCURRENT_CALLS")));
        base::WorkerPool::Options opts;
        opts.max_threads = max;
        opts.warm_threads = std::min<size_t>(4, max);
        return std::make_shared<base::WorkerPool>(opts);
      }());
  return *pool;
}

std::vector<NamedService> NewNamedServices(const std::shared_ptr<Handler>& handler,
                                           unsigned services, const AdapterOptions& opts) {
  std::vector<NamedService> out;
  out.reserve(4);
  out.push_back({"diagnostics", NewDiagnosticsAdapter(handler, opts)});
  if (services & Handler::kCallResource) {
    out.push_back({"resource", NewResourceAdapter(handler, opts)});
  }
  if (services & Handler::kQueryData) out.push_back({"data", NewDataAdapter(handler, opts)});
  if (services & Handler::kStream) out.push_back({"stream", NewStreamAdapter(handler, opts)});
  return out;
}

}  // namespace sdk::backend
