#include "base/http_client.h"

#include "base/curl_library.h"
#include "base/quote.h"
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How much earlier than the deadline it was given libcurl's timer may end a transfer (it keeps
// whole milliseconds), with room to spare; a time-out further from the Context's deadline is
// not that deadline's doing.
constexpr milliseconds kCurlTimerSlack{5};

// The library's functions; only reached once `Shared::Get` has succeeded.
const internal::CurlLibrary& Curl() { return *internal::LoadCurl(nullptr); }

// Process-wide libcurl state: the share object that holds the connection, DNS and TLS-session
// caches for every client, and a pool of reusable transfer handles. Created on first use and
// kept for the life of the process.
class Shared {
 public:
  // A transfer handle and the multi handle that drives it; a multi handle per transfer lets a
  // cancellation wake the transfer's own wait.
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // Loads libcurl on first use; fails, every time, when it cannot be loaded.
  static Result<Shared*> Get() {
    // The initializer runs once, even when several threads arrive together, so a failed load
    // leaves null here for the rest of the process. Curl() dereferences the loaded library, so the
    // load is tested before Shared's constructor uses it.
    static Shared* shared = []() -> Shared* {
      if (internal::LoadCurl(nullptr) == nullptr) return nullptr;
      return new Shared();  // never destroyed: transfers may run until exit
    }();
    // The static keeps only the null, not the reason, so the text is fetched again for each
    // failing call.
    if (shared == nullptr) {
      std::string why;
      internal::LoadCurl(&why);
      return Error::New(Code::kUnavailable, "http client: " + why);
    }
    return shared;
  }

  CURLSH* share() const { return share_; }
  const std::string& ca_file() const { return ca_file_; }

  // Takes the most recently released pair, or creates one outside the lock when the pool is empty.
  // Either member may be null if libcurl cannot create it, so the caller must test both. A pooled
  // pair may still carry old options; Do resets it before use.
  Handles Acquire() {
    {
      std::lock_guard<std::mutex> g(pool_mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return Handles{Curl().easy_init(), Curl().multi_init()};
  }

  // Takes ownership of the pair back: at most kMaxIdleHandles pairs stay pooled and a surplus pair
  // is destroyed after the lock is dropped. The easy handle must already be detached from the
  // multi handle.
  void Release(Handles h) {
    {
      std::lock_guard<std::mutex> g(pool_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    Curl().multi_cleanup(h.multi);
    Curl().easy_cleanup(h.easy);
  }

 private:
  static constexpr size_t kMaxIdleHandles = 64;

  // Runs once, inside the static initializer in Get. The lock callbacks and their user pointer are
  // installed before any kind of data is shared, because libcurl calls them whenever it touches
  // the shared caches from any thread.
  Shared() {
    Curl().global_init(CURL_GLOBAL_DEFAULT);
    share_ = Curl().share_init();
    Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (const char* ca = std::getenv("STRIDEWELL_CA_FILE")) ca_file_ = ca;
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks_[Index(data)].unlock();
  }
  // Maps a kind of shared data to its mutex. A value beyond the array falls back to slot 0, so
  // Lock and Unlock still agree on the same mutex.
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::string ca_file_;                   // set once at construction
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data, taken by libcurl
  std::mutex pool_mu_;
  std::vector<Handles> idle_;  // guarded by pool_mu_
};

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line endings are removed only at the back, since header lines arrive from libcurl with their
// CRLF still attached. The result points into the caller's buffer.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Expects the form HostOnly produces: no port, and brackets around an IPv6 literal.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  Response resp;
  std::optional<size_t> limit;  // fixed at the first body byte of each answer
  int status = 0;               // of the answer whose body arrives, for on_body_progress
};

// Called by libcurl once per header line, with data that is not null-terminated. Returning
// anything but the full length would make libcurl fail the transfer, so lines without a colon,
// such as the blank line ending the headers, are simply accepted.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 100, or a redirect followed by libcurl): start over.
    t->resp.headers.clear();
    t->resp.body.clear();
    t->resp.body_exceeded = false;
    t->limit.reset();
    // "HTTP/1.1 404 Not Found" gives code "404" and reason "Not Found". Without a reason, as in
    // "HTTP/1.1 200", the text is completed from StatusText to "200 OK"; an unlisted code stands
    // alone, as in "599".
    std::string_view rest = Trim(line);
    size_t sp = rest.find(' ');
    std::string_view code, reason;
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      size_t sp2 = rest.find(' ');
      code = rest.substr(0, sp2);
      if (sp2 != std::string_view::npos) reason = Trim(rest.substr(sp2 + 1));
    }
    // This number serves only to look up a missing reason; the status in the response is read from
    // libcurl after the transfer.
    int status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    if (reason.empty()) reason = StatusText(status);
    t->resp.status_text = reason.empty() ? std::string(code) : fmt::format("{} {}", code, reason);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->limit) {
    long status = 0;
    Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = static_cast<int>(status);
    t->limit = t->req->body_limit_for_status
                   ? t->req->body_limit_for_status(static_cast<int>(status))
                   : t->req->max_body_bytes;
    // The declared length, trusted only up to the bound: a wrong one costs a grown buffer.
    curl_off_t declared = -1;
    if (Curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0) {
      const size_t bounded = std::min(static_cast<uint64_t>(declared), uint64_t{*t->limit});
      t->resp.body.reserve(bounded + t->req->body_slack);
    }
  }
  size_t room = *t->limit - std::min(*t->limit, t->resp.body.size());
  if (len > room) {
    // One byte more than the bound has arrived: keep the bound's worth and stop reading.
    t->resp.body.append(data, room);
    t->resp.body_exceeded = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, len);
  if (t->req->on_body_progress) t->req->on_body_progress(t->status, t->resp.body);
  return len;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do maps
// back to the Context's error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// "<method> <quoted URL>", the start of every error text of a request.
std::string Describe(const Request& req) {
  return fmt::format("{} {}", req.method, GoQuote(req.url));
}

// Keeps the Context's error as the cause, so its kind and identity can still be tested, and adds a
// NetworkError whose timeout flag is set for a deadline but not for a cancellation.
Error ContextEnded(const Request& req, const Error& ctx_err) {
  bool deadline = Is(ctx_err, Code::kDeadlineExceeded);
  return Error::WithCauses(ctx_err.code(), fmt::format("{}: {}", Describe(req), ctx_err.Message()),
                           {ctx_err}, std::make_shared<NetworkError>(deadline));
}

// For failures not attributed to the Context. The timeout flag is what IsTimeout reports.
Error TransportFailure(const Request& req, std::string_view what, bool timeout) {
  return Error::New(Code::kUnavailable, fmt::format("{}: {}", Describe(req), what),
                    std::make_shared<NetworkError>(timeout));
}

// The InvalidRequest detail lets IsInvalidRequest tell a request that was refused here from a
// failure on the network.
Error Refused(std::string message, std::vector<Error> causes = {}) {
  return Error::WithCauses(Code::kInvalidArgument, std::move(message), std::move(causes),
                           std::make_shared<InvalidRequest>());
}

// Refuses a method or header that would change the framing of the request. Names are quoted;
// a header value never appears in the text, since it may be a credential.
Error CheckFraming(const Request& req) {
  if (!ValidHeaderName(req.method)) {
    return Refused(fmt::format("invalid method {} for {}", GoQuote(req.method), GoQuote(req.url)));
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) {
      return Refused(fmt::format("{}: invalid header field name {}", Describe(req), GoQuote(name)));
    }
    if (!ValidHeaderValue(value)) {
      return Refused(
          fmt::format("{}: invalid header field value for {}", Describe(req), GoQuote(name)));
    }
  }
  return {};
}

// Builds a list the caller must free with slist_free_all, and only after the transfer, because
// libcurl does not copy it. An empty value turns "X-Id" into "X-Id;", while "7" gives "X-Id: 7".
curl_slist* BuildHeaders(const Request& req,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  curl_slist* list = nullptr;
  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : headers) {
    has_expect |= EqualsIgnoreCase(name, "Expect");
    has_content_type |= EqualsIgnoreCase(name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    list = Curl().slist_append(list, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger bodies and a form content type to every
  // body; neither was asked for.
  if (!has_expect) list = Curl().slist_append(list, "Expect:");
  if (!has_content_type && !req.body.empty()) list = Curl().slist_append(list, "Content-Type:");
  return list;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL this client can send to: http or https, with a host.
Result<url::URL> ParseHTTPURL(std::string_view text) {
  ASSIGN_OR_RETURN(url::URL u, url::ParseURL(text));
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::New(
        Code::kInvalidArgument,
        fmt::format("parse {}: unsupported protocol scheme {}", GoQuote(text), GoQuote(u.scheme)));
  }
  if (u.host.empty()) {
    return Error::New(Code::kInvalidArgument, fmt::format("parse {}: no host", GoQuote(text)));
  }
  return u;
}

// The host as libcurl names it: without the port, an IPv6 literal in brackets.
std::string HostOnly(const url::URL& u) {
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

}  // namespace

bool IsNetworkError(const Error& err) { return As<NetworkError>(err) != nullptr; }

// False for success and for failures without a NetworkError. As returns the first such detail in
// the chain, so an outer one decides over those nested deeper.
bool IsTimeout(const Error& err) {
  const NetworkError* ne = As<NetworkError>(err);
  return ne != nullptr && ne->timeout;
}

bool IsInvalidRequest(const Error& err) { return As<InvalidRequest>(err) != nullptr; }

// Accepts ASCII letters, digits and the listed punctuation, at least one character in all.
// CheckFraming applies it to methods too.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the null byte in the search set; built from the literal alone, the
  // view would end before it. An empty value is valid.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<UrlOrigin> OriginOf(std::string_view url) {
  ASSIGN_OR_RETURN(url::URL u, ParseHTTPURL(url));
  return UrlOrigin{std::move(u.scheme), std::move(u.host)};
}

// Joins onto the escaped form of the base path, so escapes already in it are not decoded on the
// way. A path that cannot be set as an escaped path is reported with the parse failure as cause.
Result<std::string> JoinUrlPath(std::string_view base, std::string_view path) {
  ASSIGN_OR_RETURN(url::URL u, ParseHTTPURL(base));
  if (Error e = u.SetEscapedPath(url::JoinPath(u.EscapedPath(), path)); !e.ok()) {
    return Errorf(Code::kInvalidArgument, "join {}: {}", GoQuote(path), e);
  }
  return u.String();
}

// Returns the first match, as a view into this response that must not outlive it. A missing header
// and one with an empty value both give an empty view.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Gives an empty view for a code not listed; OnHeader relies on that to fall back to the bare
// code. The views refer to literals, so they stay valid.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::Do(const Context& ctx, const Request& original) const {
  // Checked once: redirects change only the URL, the method (to GET) and which headers stay.
  RETURN_IF_ERROR(CheckFraming(original));
  Result<Shared*> loaded = Shared::Get();
  if (!loaded.ok()) return TransportFailure(original, loaded.error().Message(), false);
  Shared& shared = **loaded;
  if (Error e = ctx.Err()) return ContextEnded(original, e);

  std::optional<steady_clock::time_point> client_deadline;
  if (options_.timeout.count() > 0) client_deadline = steady_clock::now() + options_.timeout;

  const RedirectPolicy& policy = options_.redirects;
  const bool manual_redirects = static_cast<bool>(policy.check());
  Request req = original;  // changes from hop to hop when redirects are followed here
  std::optional<UrlOrigin> first_origin;
  int hops = 0;

  for (;;) {
    // Time for this hop: what is left of the client's time-out, capped by the Context.
    auto ctx_left = ctx.TimeLeft();
    std::chrono::nanoseconds left = ctx_left;
    bool capped_by_context = true;
    if (client_deadline) {
      auto client_left = *client_deadline - steady_clock::now();
      if (client_left < left) {
        left = client_left;
        capped_by_context = false;
      }
    }
    if (left <= std::chrono::nanoseconds::zero()) {
      if (Error e = ctx.Err()) return ContextEnded(original, e);
      return TransportFailure(original, "client time-out exceeded", /*timeout=*/true);
    }

    Shared::Handles h = shared.Acquire();
    if (h.easy == nullptr || h.multi == nullptr) {
      shared.Release(h);
      return Error::New(Code::kInternal, "http client: cannot create a transfer handle");
    }
    CURL* easy = h.easy;
    Curl().easy_reset(easy);

    Transfer t;
    t.req = &req;
    t.ctx = &ctx;
    t.easy = easy;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Curl().easy_setopt(easy, CURLOPT_SHARE, shared.share());
    Curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // HTTP/1.1 only: an HTTP/2 connection in the shared cache could otherwise be multiplexed
    // by transfers of different multi handles on different threads.
    Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    Curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Rounded up, so that libcurl's timer seldom fires before the Context's deadline (when it
    // does, the error below waits for the deadline).
    auto ms = std::chrono::ceil<milliseconds>(left).count();
    if (left < std::chrono::nanoseconds::max()) {
      Curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
    }
    if (options_.connect_timeout.count() > 0) {
      Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
    }
    if (options_.tcp_keepalive.count() > 0) {
      Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      Curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE,
                         static_cast<long>(options_.tcp_keepalive.count()));
      Curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL,
                         static_cast<long>(options_.tcp_keepalive.count()));
    }
    if (options_.idle_connection_timeout.count() > 0) {
      Curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options_.idle_connection_timeout.count()));
    }
    if (options_.max_idle_connections > 0) {
      Curl().easy_setopt(easy, CURLOPT_MAXCONNECTS, options_.max_idle_connections);
    }
    Curl().easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       static_cast<long>(options_.expect_continue_timeout.count()));
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      Curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options_.ca_file.empty()) {
      Curl().easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    } else if (!shared.ca_file().empty()) {
      Curl().easy_setopt(easy, CURLOPT_CAINFO, shared.ca_file().c_str());
    }

    Result<url::URL> parsed = ParseHTTPURL(req.url);
    if (!parsed.ok()) {
      shared.Release(h);
      return Refused(fmt::format("{}: {}", Describe(req), parsed.error()), {parsed.error()});
    }
    UrlOrigin origin{parsed->scheme, parsed->host};
    if (!first_origin) first_origin = origin;
    // Loopback addresses are never proxied, whatever the environment says.
    if (IsLoopbackHost(HostOnly(*parsed))) Curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");

    if (policy.follows() && !manual_redirects) {
      Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(policy.max()));
    }
    if (req.method == "GET") {
      Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_slist* header_list = BuildHeaders(req, req.headers);
    Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    // Drive the transfer on this thread; a cancellation wakes the wait at once.
    CURLcode result = CURLE_OK;
    bool cancelled_here = false;
    Curl().multi_add_handle(h.multi, easy);
    {
      CURLM* multi = h.multi;
      Subscription wake = ctx.OnCancel([multi] { Curl().multi_wakeup(multi); });
      int running = 1;
      for (;;) {
        CURLMcode mc = Curl().multi_perform(h.multi, &running);
        if (mc != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          int queued = 0;
          while (CURLMsg* msg = Curl().multi_info_read(h.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
          }
          break;
        }
        if (ctx.Done()) {
          cancelled_here = true;
          break;
        }
        Curl().multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      }
    }
    Curl().multi_remove_handle(h.multi, easy);
    Curl().slist_free_all(header_list);

    long status = 0;
    Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    Curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    char* effective = nullptr;
    Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    char* location = nullptr;
    Curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    std::string next_url = location ? location : "";
    t.resp.url = effective ? effective : req.url;
    std::string curl_message = errbuf[0] ? errbuf : Curl().easy_strerror(result);
    // Detach the handle from the request's header list and body before it goes back.
    Curl().easy_reset(easy);
    shared.Release(h);

    if (cancelled_here || result == CURLE_ABORTED_BY_CALLBACK) {
      Error e = ctx.Err();
      if (!e.ok()) return ContextEnded(original, e);
      return TransportFailure(original, curl_message, false);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (capped_by_context) {
        // libcurl keeps its timers in whole milliseconds and can end a transfer a fraction of
        // a millisecond before the deadline it was given. The error waits out that rest, so
        // that a caller that looks at its Context after a deadline error (a budget that frees
        // a slot, then decides whether to start another fetch) finds it ended.
        if (const auto rest = ctx.TimeLeft(); rest <= kCurlTimerSlack) ctx.SleepFor(rest);
        Error e = ctx.Err();
        return ContextEnded(original, e.ok() ? ContextDeadlineExceeded() : e);
      }
      return TransportFailure(original, curl_message, true);
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) {
      return TransportFailure(original, fmt::format("stopped after {} redirects", policy.max()),
                              false);
    }
    bool body_cut = result == CURLE_WRITE_ERROR && t.resp.body_exceeded;
    if (result != CURLE_OK && !body_cut) {
      return TransportFailure(original, curl_message, false);
    }
    t.resp.status = static_cast<int>(status);
    t.resp.new_connections = connects;

    if (manual_redirects && IsRedirect(t.resp.status) && !next_url.empty()) {
      Result<UrlOrigin> next = OriginOf(next_url);
      if (!next.ok()) return Errorf("{}: {}", Describe(original), next.error());
      RedirectHop hop{*first_origin, *next, next_url, hops};
      if (Error e = policy.check()(hop)) return Errorf("{}: {}", Describe(original), e);
      ++hops;
      // Like browsers: 301/302/303 turn a request with a body into a GET; 307/308 repeat it.
      if (t.resp.status == 303 || ((t.resp.status == 301 || t.resp.status == 302) &&
                                   req.method != "GET" && req.method != "HEAD")) {
        if (req.method != "HEAD") req.method = "GET";
        req.body.clear();
      }
      if (next->host != origin.host) {
        // Credentials stay with the host they were meant for.
        std::erase_if(req.headers, [](const auto& kv) {
          return EqualsIgnoreCase(kv.first, "Authorization") ||
                 EqualsIgnoreCase(kv.first, "Cookie");
        });
      }
      req.url = next_url;
      continue;
    }
    return std::move(t.resp);
  }
}

}  // namespace base::http
