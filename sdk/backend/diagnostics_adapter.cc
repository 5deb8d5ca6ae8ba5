// The Diagnostics service: CheckHealth through the handler, CollectMetrics from the registry.
#include <utility>

#include "base/metrics.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"

namespace sdk::backend {

namespace {

class DiagnosticsAdapter final : public pluginv2::Diagnostics::CallbackService {
 public:
  explicit DiagnosticsAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        check_health_(ServerMethodMetrics::For("/pluginv2.Diagnostics/CheckHealth", kUnary)),
        collect_metrics_(ServerMethodMetrics::For("/pluginv2.Diagnostics/CollectMetrics", kUnary)) {
  }

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* sc,
                                        const pluginv2::CheckHealthRequest* req,
                                        pluginv2::CheckHealthResponse* resp) override {
    if (env_.handler == nullptr) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
      internal::FinishUnary(reactor, internal::CountedCall(check_health_), grpc::Status::OK);
      return reactor;
    }
    Handler& handler = *env_.handler;
    return internal::StartUnary(
        sc, env_, check_health_,
        [&handler, req, resp](const base::Context& ctx) {
          const CheckHealthRequest rec = CheckHealthRequestFromProto(*req);
          base::Result<CheckHealthResult> res = handler.CheckHealth(ctx, rec);
          if (!res.ok()) return res.error();
          return CheckHealthResultToProto(*res, resp);
        },
        /*run_here=*/env_.inline_calls.check_health);
  }

  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* sc,
                                           const pluginv2::CollectMetricsRequest*,
                                           pluginv2::CollectMetricsResponse* resp) override {
    return internal::StartUnary(sc, env_, collect_metrics_, [resp](const base::Context&) {
      base::Result<std::string> text = base::metrics::Gather();
      if (!text.ok()) return text.error();
      resp->mutable_metrics()->set_prometheus(std::move(text).value());
      return base::Error();
    });
  }

 private:
  static constexpr auto kUnary = grpc::experimental::ServerRpcInfo::Type::UNARY;
  const internal::AdapterEnv env_;
  const ServerMethodMetrics check_health_;
  const ServerMethodMetrics collect_metrics_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewDiagnosticsAdapter(std::shared_ptr<Handler> handler,
                                                     AdapterOptions opts) {
  return std::make_shared<DiagnosticsAdapter>(
      internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
