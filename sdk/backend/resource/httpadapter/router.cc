/*
 * Answers requests from a map of exact paths. ServeHTTP first compares the decoded path with its
 * clean form and redirects on a difference, so the lookup sees clean paths, except for CONNECT.
 * The two answer functions set headers, then status, then body.
 */
#include "sdk/backend/resource/httpadapter/router.h"

#include <fmt/format.h>

#include <utility>

namespace sdk::httpadapter {
namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an added entity is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) { return base::url::JoinPath("", p); }

void NotFound(ResponseWriter& w) {
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void MovedPermanently(ResponseWriter& w, const Request& r, const std::string& location) {
  Headers& h = w.Header();
  // Read before Content-Type is set below; a type chosen by the caller suppresses both the HTML
  // type and the body.
  const bool had_content_type = h.count("Content-Type") > 0;
  SetHeader(h, "Location", location);
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    SetHeader(h, "Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  // A short HTML body for clients that do not follow redirects; only GET gets one.
  if (!had_content_type && r.method == "GET") {
    w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
  }
}

base::Error Router::Handle(const std::string& pattern, HandlerFunc handler) {
  if (!handler) {
    return base::Error::New(base::Code::kInvalidArgument,
                            fmt::format("route {}: no handler", pattern));
  }
  // A pattern that differs from its clean form would miss requests, as ServeHTTP redirects such
  // paths before the lookup.
  if (pattern.empty() || pattern[0] != '/' || CleanRequestPath(pattern) != pattern) {
    return base::Error::New(base::Code::kInvalidArgument,
                            fmt::format("route {}: not a clean absolute path", pattern));
  }
  // On a duplicate, emplace leaves the first handler in place.
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    return base::Error::New(base::Code::kAlreadyExists,
                            fmt::format("route {}: already registered", pattern));
  }
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
  // CONNECT targets are authorities, not paths; they are routed as they are.
  if (r.method != "CONNECT") {
    std::string clean = CleanRequestPath(r.path);
    if (clean != r.path) {
      // Cleaning worked on the decoded path, so it is escaped again, while the raw query is still
      // in escaped form.
      std::string location = EscapePath(clean);
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      MovedPermanently(w, r, location);
      return;
    }
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    NotFound(w);
    return;
  }
  it->second(w, r);
}

}  // namespace sdk::httpadapter
