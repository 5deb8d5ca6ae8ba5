// The Diagnostics service: CheckHealth through the handler, CollectMetrics from the registry.
#include <utility>

#include "base/metrics.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_reactors.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/service_adapters.h"

namespace sdk::backend {

namespace {

using Diagnostics = pluginv2::Diagnostics::AsyncService;
constexpr auto kUnary = grpc::experimental::ServerRpcInfo::Type::UNARY;

// CheckHealth through the handler; OK with empty message and details without one.
struct CheckHealthFn {
  // Not owned; env_ in the adapter holds the handler that this points to.
  Handler* handler;
  base::Error operator()(const base::Context& ctx, const pluginv2::CheckHealthRequest& req,
                         pluginv2::CheckHealthResponse* resp) const {
    if (handler == nullptr) {
      // Unlike QueryData, which answers Unimplemented without a handler, a health check still
      // succeeds here.
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return {};
    }
    const CheckHealthRequest rec = CheckHealthRequestFromProto(req);
    base::Result<CheckHealthResult> res = handler->CheckHealth(ctx, rec);
    if (!res.ok()) return res.error();
    // The conversion can fail too, and its error becomes the result of the call.
    return CheckHealthResultToProto(*res, resp);
  }
};
// Gives the same answer for every request, because the value is settled when the adapter is built.
// With no handler it is true even if inline_calls.check_health is false; with a handler it equals
// that setting.
struct CheckHealthHere {
  bool here;
  bool operator()(const pluginv2::CheckHealthRequest&) const { return here; }
};

// Has no handler pointer, so metrics are answered the same way whether or not the plugin supplied
// a handler.
struct CollectMetricsFn {
  base::Error operator()(const base::Context&, const pluginv2::CollectMetricsRequest&,
                         pluginv2::CollectMetricsResponse* resp) const {
    base::Result<std::string> text = base::metrics::Gather();
    // Returning before mutable_metrics() matters, since that call would create the submessage even
    // though there is no text to put in it.
    if (!text.ok()) return text.error();
    resp->mutable_metrics()->set_prometheus(std::move(text).value());
    return {};
  }
};

using CheckHealthCall =
    internal::UnaryCall<Diagnostics, pluginv2::CheckHealthRequest, pluginv2::CheckHealthResponse,
                        CheckHealthFn, CheckHealthHere>;
using CollectMetricsCall =
    internal::UnaryCall<Diagnostics, pluginv2::CollectMetricsRequest,
                        pluginv2::CollectMetricsResponse, CollectMetricsFn, internal::OnPool>;

// Built in place by make_shared and not to be relocated, because both method records store
// pointers to the adapter and to env_.
class DiagnosticsAdapter final : public Diagnostics, public QueuedService {
 public:
  explicit DiagnosticsAdapter(internal::AdapterEnv env)
      : env_(std::move(env)),
        check_health_{{this, &Diagnostics::RequestCheckHealth, &env_,
                       ServerMethodMetrics::For("/pluginv2.Diagnostics/CheckHealth", kUnary)},
                      CheckHealthFn{env_.handler.get()},
                      // Without a handler the answer is fixed.
                      CheckHealthHere{env_.handler == nullptr || env_.inline_calls.check_health}},
        collect_metrics_{{this, &Diagnostics::RequestCollectMetrics, &env_,
                          ServerMethodMetrics::For("/pluginv2.Diagnostics/CollectMetrics", kUnary)},
                         CollectMetricsFn{},
                         internal::OnPool{}} {}

  void Register(grpc::ServerBuilder& builder) override { builder.RegisterService(this); }
  // Each call type receives the address of its const record, so the adapter has to stay alive for
  // as long as calls armed on the queue use them.
  void Arm(CallQueue* queue) override {
    CheckHealthCall::Arm(&check_health_, queue);
    CollectMetricsCall::Arm(&collect_metrics_, queue);
  }

 private:
  // Declared first so that it is complete when check_health_ reads the handler and inline_calls
  // from it; moving it below the records would make them read an unconstructed object.
  const internal::AdapterEnv env_;
  const CheckHealthCall::Method check_health_;
  const CollectMetricsCall::Method collect_metrics_;
};

}  // namespace

std::shared_ptr<QueuedService> NewDiagnosticsAdapter(std::shared_ptr<Handler> handler,
                                                     AdapterOptions opts) {
  return std::make_shared<DiagnosticsAdapter>(
      internal::MakeEnv(std::move(handler), std::move(opts)));
}

}  // namespace sdk::backend
