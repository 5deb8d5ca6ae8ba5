// The resource-call adapter: runs an HTTP handler (the app's route table) on a resource call
// and sends what the handler wrote back as response records. A handler that never flushes
// produces one record with status, headers and the whole body; each flush sends what was
// written since the previous one, the first record carrying status and headers.
//
//   auto adapter = httpadapter::New(router);
//   base::Error err = adapter->CallResource(ctx, req, sender);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/records.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace sdk::httpadapter {

// The response writer of one call. Not safe for concurrent use: one handler writes to it.
class callResourceResponseWriter final : public ResponseWriter {
 public:
  // `ctx` gives the log fields of the call for a failed send.
  callResourceResponseWriter(const base::Context& ctx, backend::CallResourceResponseSender& sender);

  Headers& Header() override { return HeaderMap; }
  void WriteHeader(int status) override;
  // Before the status is fixed, sniffs a "Content-Type" from the data unless the handler set
  // one (under the exact name "Content-Type") or a "Transfer-Encoding".
  size_t Write(std::string_view data) override;
  void Flush() override;
  // The last flush, once the handler has returned: the headers move into the first record
  // instead of being copied.
  void FlushLast();

  int Code = 200;
  Headers HeaderMap;
  std::string Body;      // written since the last send
  bool Flushed = false;  // kept for the record's shape; never set

 private:
  void Send(bool last);

  base::Context ctx_;
  backend::CallResourceResponseSender& stream;
  bool wroteHeader = false;
  bool sentFirstStream = false;
};

// Adapts an HTTP handler to the CallResource operation.
class httpResourceHandler final : public backend::Handler {
 public:
  explicit httpResourceHandler(std::shared_ptr<HttpHandler> handler)
      : handler_(std::move(handler)) {}

  // Fails, sending nothing, when the call's URL does not parse or its method is not a valid
  // HTTP token; otherwise runs the handler and succeeds (a failed send is only logged).
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  unsigned Capabilities() const override { return kCallResource; }

 private:
  std::shared_ptr<HttpHandler> handler_;
};

std::shared_ptr<httpResourceHandler> New(std::shared_ptr<HttpHandler> handler);

// Builds the HTTP request of a resource call (steps shared with tests): the target is the
// call's `path` with the query of its `url`, a "/" in front when missing.
base::Result<Request> NewRequestFromCall(const base::Context& ctx,
                                         const backend::CallResourceRequest& req);

// Whether `method` is a valid HTTP token.
bool ValidMethod(std::string_view method);

}  // namespace sdk::httpadapter
