/*
 * Supplies the handler's default answers: every call ignores its arguments and returns
 * Unimplemented().
 */
#include "sdk/backend/handler.h"

#include "sdk/backend/status.h"

namespace sdk::backend {

// The same expression serves both return types used here, since what Unimplemented() returns
// converts to a base::Result as well as to a base::Error.
base::Result<CheckHealthResult> Handler::CheckHealth(const base::Context&,
                                                     const CheckHealthRequest&) {
  return Unimplemented();
}

// The sender is left untouched, here and in the two packet-sending calls below, so the returned
// error is the whole answer.
base::Error Handler::CallResource(const base::Context&, const CallResourceRequest&,
                                  CallResourceResponseSender&) {
  return Unimplemented();
}

base::Result<QueryDataResponse> Handler::QueryData(const base::Context&, const QueryDataRequest&) {
  return Unimplemented();
}

base::Error Handler::QueryChunkedData(const base::Context&, const QueryDataRequest&,
                                      PacketSender&) {
  return Unimplemented();
}

base::Result<StreamResponse> Handler::SubscribeStream(const base::Context&, const StreamRequest&) {
  return Unimplemented();
}

base::Result<StreamResponse> Handler::PublishStream(const base::Context&, const StreamRequest&) {
  return Unimplemented();
}

base::Error Handler::RunStream(const base::Context&, const StreamRequest&, PacketSender&) {
  return Unimplemented();
}

}  // namespace sdk::backend
