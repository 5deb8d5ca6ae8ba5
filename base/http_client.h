// File: http_client.h
//
// Outbound HTTP(S) over libcurl. Every client shares one process-wide connection cache (and
// DNS and TLS-session caches), so a second request to a host reuses the first one's
// connection whichever client made it. A request runs under a Context: its deadline caps the
// client's time-out and its cancellation aborts the transfer at once. Bodies are read with a
// byte bound, and failures are typed.
//
//   http::ClientOptions opts;
//   opts.timeout = std::chrono::seconds(5);
//   opts.redirects = http::RedirectPolicy::Never();
//   http::Client client(opts);
//   http::Request req{.method = "GET", .url = url, .max_body_bytes = 1 << 20};
//   ASSIGN_OR_RETURN(http::Response resp, client.Do(ctx, req));
//   if (resp.body_exceeded) { ... more than 1 MiB ... }
//
// Errors: a transport failure carries a `NetworkError` detail (with its time-out flag). When
// the Context ended first, the error wraps the Context's own error (`Is(err,
// ContextCanceled())`) and still carries a `NetworkError` whose flag tells a deadline. A
// request that is refused before it is sent (a header name that is not a token, a header
// value with CR, LF or NUL, a method that is not a token, a URL that does not parse) carries
// an `InvalidRequest` detail; its error text names the header but never shows its value. URLs
// in error texts are quoted with `GoQuote`, so a long one is cut.
//
// Proxies come from the environment as libcurl reads it (http_proxy, https_proxy, no_proxy);
// requests to loopback addresses never go through a proxy. When STRIDEWELL_CA_FILE is set
// (read once), that PEM file is the only trust store for HTTPS, unless a client names its own
// (`ClientOptions::ca_file` or `ca_pem`).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace base::http {

// A transport failure: no answer was received (refused, reset, name not resolved, TLS, timed
// out). `timeout` tells a time-out (the client's, the connect time-out or the Context's
// deadline) from other failures.
struct NetworkError final : ErrorDetail {
  explicit NetworkError(bool timed_out) : timeout(timed_out) {}
  bool timeout;
};
bool IsNetworkError(const Error& err);
bool IsTimeout(const Error& err);

// The request was refused before anything was sent: its URL does not parse, or its method or
// a header would break the framing of the request (a line break could start another header,
// or another request on the same connection). Retrying cannot help.
struct InvalidRequest final : ErrorDetail {};
bool IsInvalidRequest(const Error& err);

// A header field name is an HTTP token: one or more of the letters, digits and
// "!#$%&'*+-.^_`|~". The method of a request is held to the same rule.
bool ValidHeaderName(std::string_view name);
// A header field value holds no CR, LF or NUL byte.
bool ValidHeaderValue(std::string_view value);

// The scheme and authority of a URL, as they are compared between redirect hops.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // host, with ":port" when the URL names one
};
Result<UrlOrigin> OriginOf(std::string_view url);

// `base` with `path` joined onto its path, duplicate "/" cleaned and "." / ".." segments
// resolved; the query and fragment of `base` are kept.
Result<std::string> JoinUrlPath(std::string_view base, std::string_view path);

// One redirect about to be followed.
struct RedirectHop {
  const UrlOrigin& first;  // of the first request
  const UrlOrigin& next;   // of the Location target
  std::string_view next_url;
  int redirects_so_far;  // hops already followed before this one
};

class RedirectPolicy {
 public:
  // A 3xx answer is returned as the answer.
  static RedirectPolicy Never() { return RedirectPolicy(0, nullptr); }
  // Follows up to `max` redirects; one more fails with "stopped after <max> redirects".
  static RedirectPolicy FollowUpTo(int max) { return RedirectPolicy(max, nullptr); }
  // Follows redirects while `check` returns no error for each hop; its error fails the
  // request. `check` sets the hop limit itself.
  static RedirectPolicy FollowChecked(std::function<Error(const RedirectHop&)> check) {
    return RedirectPolicy(-1, std::move(check));
  }

  bool follows() const { return max_ != 0; }
  int max() const { return max_; }
  const std::function<Error(const RedirectHop&)>& check() const { return check_; }

 private:
  RedirectPolicy(int max, std::function<Error(const RedirectHop&)> check)
      : max_(max), check_(std::move(check)) {}
  int max_;  // -1: as `check_` decides
  std::function<Error(const RedirectHop&)> check_;
};

struct ClientOptions {
  // The whole request, redirects included; zero: no limit but the Context's.
  std::chrono::milliseconds timeout{0};
  // Name resolution, TCP connect and TLS handshake; zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // TCP keep-alive probe interval on new connections; zero: off.
  std::chrono::seconds tcp_keepalive{0};
  // Idle connections older than this are not reused; zero: libcurl's default.
  std::chrono::seconds idle_connection_timeout{0};
  // Upper bound of idle connections kept open by a transfer; zero: libcurl's default.
  long max_idle_connections = 0;
  // How long to wait for "100 Continue" when the request asked for it.
  std::chrono::milliseconds expect_continue_timeout{1000};
  RedirectPolicy redirects = RedirectPolicy::Never();
  // The only trust store of this client's HTTPS requests: PEM text (`ca_pem`, preferred when
  // both are set) or a PEM file. Both empty: STRIDEWELL_CA_FILE, else the system's CAs.
  std::string ca_file;
  std::string ca_pem;
};

struct Request {
  std::string method = "GET";  // an HTTP token
  std::string url;
  // Sent in this order. An empty value sends the header with no value. Names must be tokens
  // and values free of CR, LF and NUL (see `ValidHeaderName`, `ValidHeaderValue`).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many body bytes are kept; once one byte more arrives the transfer stops and
  // the response says `body_exceeded`.
  size_t max_body_bytes = 1 << 20;
  // When set, the bound for an answer of the given status (replaces `max_body_bytes`), e.g. a
  // small bound for error bodies.
  std::function<size_t(int status)> body_limit_for_status;
  // Room kept past the body for its reader (a parser's padding): an answer that declares its
  // length gets a buffer of that length (within the bound) plus this, reserved before the first
  // byte, so that the body is neither grown nor copied again.
  size_t body_slack = 0;
  // When set, called on the transfer's thread each time more of an answer's body has arrived,
  // with the answer's status and its body so far, for a reader that acts on the first bytes of
  // a long body before the rest is in. The body of a redirect that is followed is not shown.
  // It must be quick and must not throw: the transfer waits for it.
  std::function<void(int status, std::string_view body)> on_body_progress;
};

struct Response {
  int status = 0;
  // The status line's text, as "401 Unauthorized"; the standard reason when the server sent
  // none.
  std::string status_text;
  // Header names in lower case, in arrival order (of the final answer only).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_exceeded = false;
  std::string url;           // of the final answer, after redirects
  long new_connections = 0;  // connections opened for this request (0: all reused)

  // The first value of the header `name` (any case), or empty.
  std::string_view Header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status code ("Not Found"), or empty.
std::string_view StatusText(int status);

// A client is cheap to keep and safe to use from several threads at once; it holds only its
// options. Connections, easy handles and caches are process-wide.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  ClientOptions options_;
};

}  // namespace base::http
