// The HTTP request and response-writer abstraction that the app's route handlers are written
// against. A resource call becomes a `Request`; the handler answers through a
// `ResponseWriter`.
//
//   void handleThing(ResponseWriter& w, const Request& r) {
//     if (r.method != "GET") { ... 405 ... }
//     std::string id = r.QueryValue("id");
//     SetHeader(w.Header(), "Content-Type", "application/json");
//     w.WriteHeader(200);
//     w.Write("{}\n");
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "sdk/backend/records.h"
#include "sdk/backend/resource/httpadapter/url.h"

namespace sdk::httpadapter {

using backend::Headers;

// Response-header helpers. Names are filed in canonical form ("content-type" ->
// "Content-Type"), as handlers expect of an HTTP header map.
void SetHeader(Headers& h, std::string_view name, std::string value);
void AddHeader(Headers& h, std::string_view name, std::string value);
void DelHeader(Headers& h, std::string_view name);
// The first value under the canonical form of `name`, or the empty text.
std::string GetHeader(const Headers& h, std::string_view name);

struct Request {
  base::Context ctx;
  std::string method;
  // The request target: the path, then "?" and the raw query when there is one.
  std::string target;
  std::string path;  // unescaped
  std::string raw_query;
  QueryValues query;
  // Names as the host sent them (not canonicalised).
  Headers headers;
  std::string body;

  // The first value of the header `name`, compared without regard to case as HTTP header
  // names are, or the empty text.
  std::string HeaderValue(std::string_view name) const;
  // All values of the header `name`, from every entry whose name matches.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value of the query parameter `name`, or the empty text.
  std::string QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; change them before the first write.
  virtual Headers& Header() = 0;
  // Fixes the status; later calls and calls after the first write do nothing.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (the first write fixes the status at 200); returns the count written.
  virtual size_t Write(std::string_view data) = 0;
  // Sends what was written so far.
  virtual void Flush() = 0;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter& w, const Request& r)>;

}  // namespace sdk::httpadapter
