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
    // Fixing the status here makes later writes skip the sniffing above, so "<html>" followed by
    // binary bytes in a second write stays text/html.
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

namespace {

// Whether the URL parser reads `text` as it stands, as a path: printable ASCII without a space,
// an escape, a query, a fragment or a scheme's colon.
bool PlainPath(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && c != '%' && c != '?' && c != '#' && c != ':';
  });
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The request target, its path and its raw query as parsing the call's URL and then the target
// gives them, for the calls that need no parse: a plain path, and a URL whose part before the
// query is plain and names no host, with no fragment and no control character. False for any
// other call.
bool PlainTarget(const backend::CallResourceRequest& req, std::string& target, std::string& path,
                 std::string& raw_query) {
  const std::string_view url = req.url;
  const size_t q = url.find('?');
  const std::string_view query =
      q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  const std::string_view before_query = url.substr(0, q);
  if (!PlainPath(req.path) || !PlainPath(before_query) || before_query.starts_with("//") ||
      query.find('#') != std::string_view::npos || HasControl(query)) {
    return false;
  }
  path.reserve(req.path.size() + 1);
  if (req.path.empty() || req.path[0] != '/') path = "/";
  path += req.path;
  raw_query = query;
  target = path;
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  return true;
}

}  // namespace

base::Result<Request> NewRequestFromCall(const base::Context& ctx,
                                         const backend::CallResourceRequest& req) {
  Request r;
  const bool plain = PlainTarget(req, r.target, r.path, r.raw_query);
  if (!plain) {
    ASSIGN_OR_RETURN(URL url, ParseURL(req.url));
    r.target = req.path;
    if (!url.raw_query.empty()) r.target += "?" + url.raw_query;
    if (r.target.empty() || r.target[0] != '/') r.target.insert(0, "/");
  }
  // An empty method means GET, as for any outgoing HTTP request.
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidMethod(method)) {
    return base::Error::New(base::Code::kInvalidArgument,
                            "net/http: invalid method " + base::GoQuote(method));
  }
  if (!plain) {
    ASSIGN_OR_RETURN(URL parsed_target, ParseRequestTarget(r.target));
    r.path = std::move(parsed_target.path);
    r.raw_query = std::move(parsed_target.raw_query);
  }
  r.ctx = backend::WithPluginContext(ctx, req.plugin_context);
  r.method = std::move(method);
  if (!r.raw_query.empty()) r.query = ParseQuery(r.raw_query).values;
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
