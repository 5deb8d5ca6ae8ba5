// The plugin operations, as one interface. The composed middleware handler, the dispatcher and
// the app instance implement it; an operation that is not overridden answers gRPC status
// Unimplemented with "unimplemented".
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sdk/backend/records.h"

namespace sdk::backend {

class Handler {
 public:
  virtual ~Handler() = default;

  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest& req);
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender);
  virtual base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                                    const QueryDataRequest& req);
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryDataRequest& req,
                                       PacketSender& sender);
  virtual base::Result<StreamResponse> SubscribeStream(const base::Context& ctx,
                                                       const StreamRequest& req);
  virtual base::Result<StreamResponse> PublishStream(const base::Context& ctx,
                                                     const StreamRequest& req);
  virtual base::Error RunStream(const base::Context& ctx, const StreamRequest& req,
                                PacketSender& sender);

  // Which operations this handler really implements (the others answer Unimplemented). The
  // dispatcher uses it to answer "unimplemented" for operations an instance lacks.
  enum Capability : unsigned {
    kCheckHealth = 1u << 0,
    kCallResource = 1u << 1,
    kQueryData = 1u << 2,
    kQueryChunkedData = 1u << 3,
    kStream = 1u << 4,
  };
  virtual unsigned Capabilities() const { return 0; }
};

}  // namespace sdk::backend
