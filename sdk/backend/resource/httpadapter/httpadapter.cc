#include "sdk/backend/resource/httpadapter/httpadapter.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/resource/httpadapter/sniff.h"

namespace sdk::httpadapter {

callResourceResponseWriter::callResourceResponseWriter(const base::Context& ctx,
                                                       backend::CallResourceResponseSender& sender)
    : ctx_(ctx), stream(sender) {}

void callResourceResponseWriter::WriteHeader(int status) {
  if (wroteHeader) return;
  Code = status;
  wroteHeader = true;
}

size_t callResourceResponseWriter::Write(std::string_view data) {
  if (!wroteHeader) {
    if (HeaderMap.find("Content-Type") == HeaderMap.end() &&
        GetHeader(HeaderMap, "Transfer-Encoding").empty()) {
      HeaderMap["Content-Type"] = {DetectContentType(data)};
    }
    WriteHeader(200);
  }
  Body.append(data);
  return data.size();
}

void callResourceResponseWriter::Flush() { Send(false); }

void callResourceResponseWriter::FlushLast() { Send(true); }

void callResourceResponseWriter::Send(bool last) {
  if (!wroteHeader) WriteHeader(200);
  std::optional<backend::CallResourceResponse> record;
  if (!sentFirstStream) {
    // A handler may still read its headers after a flush of its own.
    record.emplace(backend::CallResourceResponse{Code, last ? std::move(HeaderMap) : HeaderMap,
                                                 std::move(Body)});
    sentFirstStream = true;
  } else if (!Body.empty()) {
    record.emplace(backend::CallResourceResponse{0, {}, std::move(Body)});
  }
  Body = std::string();
  if (!record) return;
  if (base::Error err = stream.Send(*record)) {
    log::DefaultLogger().FromContext(ctx_).Error("Failed to send resource response", "error", err);
  }
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

base::Result<Request> NewRequestFromCall(const base::Context& ctx,
                                         const backend::CallResourceRequest& req) {
  ASSIGN_OR_RETURN(URL url, ParseURL(req.url));
  std::string target = req.path;
  if (!url.raw_query.empty()) target += "?" + url.raw_query;
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  // An empty method means GET, as for any outgoing HTTP request.
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidMethod(method)) {
    return base::Error::New(base::Code::kInvalidArgument,
                            "net/http: invalid method " + base::GoQuote(method));
  }
  ASSIGN_OR_RETURN(URL parsed_target, ParseRequestTarget(target));

  Request r;
  r.ctx = backend::WithPluginContext(ctx, req.plugin_context);
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(parsed_target.path);
  r.raw_query = std::move(parsed_target.raw_query);
  r.query = ParseQuery(r.raw_query).values;
  r.headers = req.headers;
  r.body = req.body;
  return r;
}

base::Error httpResourceHandler::CallResource(const base::Context& ctx,
                                              const backend::CallResourceRequest& req,
                                              backend::CallResourceResponseSender& sender) {
  ASSIGN_OR_RETURN(Request r, NewRequestFromCall(ctx, req));
  callResourceResponseWriter w(r.ctx, sender);
  handler_->ServeHTTP(w, r);
  w.FlushLast();
  return {};
}

std::shared_ptr<httpResourceHandler> New(std::shared_ptr<HttpHandler> handler) {
  return std::make_shared<httpResourceHandler>(std::move(handler));
}

}  // namespace sdk::httpadapter
