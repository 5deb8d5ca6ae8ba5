// The dispatcher: finds the instance of each call and forwards the operation to it, answering
// "unimplemented" for operations the instance lacks.
#include <utility>

#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/status.h"

namespace sdk::instancemgmt {
namespace {

using backend::Handler;

// True when the instance sets the bit asked for. An instance with only kCheckHealth (1) asked for
// kCallResource (2) gives 1 & 2 = 0, so false. `instance` must not be null.
bool Has(const Instance& instance, unsigned capability) {
  return (instance->Capabilities() & capability) != 0;
}

// Every operation takes the same path: look up the instance, test its capability bit, forward. The
// lookup comes first, so even an operation the instance lacks can create it. The local shared
// pointer keeps the instance alive until the forwarded call returns, even if the manager drops it
// meanwhile.
class Dispatcher final : public Handler {
 public:
  explicit Dispatcher(std::shared_ptr<InstanceManager> manager) : manager_(std::move(manager)) {}

  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override {
    base::Result<Instance> instance = manager_->Get(ctx, req.plugin_context);
    if (!instance.ok()) {
      // A failed lookup becomes a successful answer with status kError and the failure's text, so
      // the caller gets a health report. A missing capability below is still returned as an error.
      return backend::CheckHealthResult{backend::HealthStatus::kError, instance.error().Message(),
                                        ""};
    }
    if (!Has(*instance, kCheckHealth)) return backend::Unimplemented();
    return (*instance)->CheckHealth(ctx, req);
  }

  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override {
    // The macro returns a lookup error to the caller unchanged; nothing has been sent through
    // `sender` by then.
    ASSIGN_OR_RETURN(Instance instance, manager_->Get(ctx, req.plugin_context));
    if (!Has(instance, kCallResource)) return backend::Unimplemented();
    return instance->CallResource(ctx, req, sender);
  }

  base::Result<backend::QueryDataResponse> QueryData(
      const base::Context& ctx, const backend::QueryDataRequest& req) override {
    base::Result<Instance> instance = manager_->Get(ctx, req.plugin_context);
    if (!instance.ok()) {
      const base::Error err = instance.error();
      // A failure marked with its source is answered per query, keyed by the first one.
      if (base::As<backend::DownstreamErrorDetail>(err) != nullptr && !req.queries.empty()) {
        // Only the first query gets an entry: with queries B and C, the response holds B and
        // nothing for C.
        backend::QueryDataResponse resp;
        resp.responses[req.queries.front().ref_id] = backend::DataResponse{
            err.Message(), std::string(backend::ErrorSourceName(backend::ErrorSource::kDownstream)),
            0};
        return resp;
      }
      // Reached when the failure carries no downstream mark, or when there is no query whose
      // ref_id could key the answer.
      return err;
    }
    if (!Has(*instance, kQueryData)) return backend::Unimplemented();
    return (*instance)->QueryData(ctx, req);
  }

  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryDataRequest& req,
                               backend::PacketSender& sender) override {
    ASSIGN_OR_RETURN(Instance instance, manager_->Get(ctx, req.plugin_context));
    if (!Has(instance, kQueryChunkedData)) return backend::Unimplemented();
    return instance->QueryChunkedData(ctx, req, sender);
  }

  base::Result<backend::StreamResponse> SubscribeStream(
      const base::Context& ctx, const backend::StreamRequest& req) override {
    ASSIGN_OR_RETURN(Instance instance, manager_->Get(ctx, req.plugin_context));
    // The single kStream bit covers subscribe, publish and run, so an instance that sets it must
    // be ready for all three.
    if (!Has(instance, kStream)) return backend::Unimplemented();
    return instance->SubscribeStream(ctx, req);
  }

  base::Result<backend::StreamResponse> PublishStream(const base::Context& ctx,
                                                      const backend::StreamRequest& req) override {
    ASSIGN_OR_RETURN(Instance instance, manager_->Get(ctx, req.plugin_context));
    if (!Has(instance, kStream)) return backend::Unimplemented();
    return instance->PublishStream(ctx, req);
  }

  base::Error RunStream(const base::Context& ctx, const backend::StreamRequest& req,
                        backend::PacketSender& sender) override {
    ASSIGN_OR_RETURN(Instance instance, manager_->Get(ctx, req.plugin_context));
    if (!Has(instance, kStream)) return backend::Unimplemented();
    return instance->RunStream(ctx, req, sender);
  }

  // Claims every operation because the instance, and with it the real set, is known only once a
  // call arrives; Has() then decides per call.
  unsigned Capabilities() const override {
    return kCheckHealth | kCallResource | kQueryData | kQueryChunkedData | kStream;
  }

 private:
  const std::shared_ptr<InstanceManager> manager_;
};

}  // namespace

std::shared_ptr<Handler> NewDispatcher(std::shared_ptr<InstanceManager> manager) {
  return std::make_shared<Dispatcher>(std::move(manager));
}

}  // namespace sdk::instancemgmt
