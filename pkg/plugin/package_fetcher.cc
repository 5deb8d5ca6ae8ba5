/*
 * Reads one file per call over https and builds the URLs of package files. The fetcher is a
 * closure over its options and one HTTP client, both made once and shared by copies of the
 * closure; a call checks the first URL, sends the request and turns the outcome into a body or a
 * classified failure. The client checks redirects through a callback that applies the same host
 * rule as the first hop. URL building is separate: it makes no request and reports a refused part
 * as an empty string, which callers must test before fetching.
 */
#include "pkg/plugin/package_fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "base/quote.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {
namespace {

// Error bodies are not read: a small bound keeps a short one from breaking the connection.
constexpr size_t kErrorBodyBytes = 4096;

// Gives the form the allowed hosts are compared in: "docs.example:8443" becomes "docs.example". An
// IPv6 literal has colons of its own, so "[::1]:443" is cut after the bracket, giving "[::1]";
// without a closing bracket the text comes back unchanged.
std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Whether a hop may be made: both our URL parser and libcurl's, which makes the request, must
// see https on an allowed host, so that no difference between the two can let a hop through.
bool HopAllowed(std::string_view url, const base::http::UrlOrigin& origin,
                const std::vector<std::string>& hosts) {
  if (!isAllowedInteractiveLearningHost(url, hosts) || origin.scheme != "https") return false;
  const std::string_view host = HostWithoutPort(origin.host);
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// Used for the first URL and for redirects alike, so both carry the reason "blocked-url"; `what`
// tells them apart in the message. The status is 0, as no response is being reported.
base::Error BlockedHop(std::string_view what, std::string_view url) {
  return GuideProxyFailure(
      "blocked-url", 0,
      base::Error::New(base::Code::kPermissionDenied,
                       fmt::format("{} {} refused: not https on an allowed learning host", what,
                                   base::GoQuote(url))));
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether a segment is "." or "..", also when its dots are written as %2e.
bool IsDotSegment(std::string_view seg) {
  std::string plain;
  for (size_t i = 0; i < seg.size(); ++i) {
    // Only an escaped dot is decoded, in either case: "%2E." becomes ".." and is caught, while
    // other escapes are copied as written.
    if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
        (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      plain.push_back('.');
      i += 2;
    } else {
      plain.push_back(seg[i]);
    }
  }
  return plain == "." || plain == "..";
}

// Appends `part` (a path or a file name) with spaces and non-ASCII bytes escaped; false when it
// holds a dot segment, a control character, "?", "#" or "\".
bool AppendSafePart(std::string& out, std::string_view part) {
  size_t start = 0;
  // The bound is `<=` so that the empty segment after a trailing "/" is visited too; `start` then
  // becomes size + 1 and ends the loop.
  while (start <= part.size()) {
    size_t end = part.find('/', start);
    if (end == std::string_view::npos) end = part.size();
    if (IsDotSegment(part.substr(start, end - start))) return false;
    start = end + 1;
  }
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c) || c == '?' || c == '#' || c == '\\') return false;
    // "%" is not in this list, so an escape already in `part` is not escaped a second time. "a b"
    // becomes "a%20b", and "é" becomes "%C3%A9", one escape per byte.
    if (c == ' ' || c >= 0x80 || std::string_view("\"<>`{}|^").find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return true;
}

}  // namespace

packageFetchOptions packageFetchOptionsFor(const Settings& settings) {
  packageFetchOptions o;
  o.allowed_hosts = settings.allowed_learning_hosts;
  o.ca_file = settings.ca_file;
  return o;
}

packageRepositoryFetcher defaultPackageRepositoryFetcher(packageFetchOptions options) {
  // The options go behind a shared pointer because the redirect check and the returned fetcher
  // both outlive this call; being const, they can be read by concurrent fetches without a lock.
  auto opts = std::make_shared<const packageFetchOptions>(std::move(options));
  base::http::ClientOptions client_opts;
  client_opts.timeout = opts->timeout;
  client_opts.ca_file = opts->ca_file;
  client_opts.ca_pem = opts->ca_pem;
  client_opts.redirects =
      base::http::RedirectPolicy::FollowChecked([opts](const base::http::RedirectHop& hop) {
        // With `max_redirects` at 10, the hop that arrives with 10 redirects already made is
        // refused. The count is tested before the host, so past the limit the failure is a network
        // error even for a blocked host.
        if (hop.redirects_so_far >= opts->max_redirects) {
          return base::Error::New(base::Code::kUnavailable,
                                  fmt::format("stopped after {} redirects", opts->max_redirects),
                                  std::make_shared<base::http::NetworkError>(false));
        }
        if (!HopAllowed(hop.next_url, hop.next, opts->allowed_hosts)) {
          return BlockedHop("redirect to", hop.next_url);
        }
        return base::Error();
      });
  auto client = std::make_shared<const base::http::Client>(std::move(client_opts));

  return [opts, client](const base::Context& ctx, std::string_view url,
                        size_t maxBytes) -> base::Result<std::string> {
    const base::Context fetch_ctx = ctx.WithTimeout(opts->timeout);
    base::Result<base::http::UrlOrigin> origin = base::http::OriginOf(url);
    if (!origin.ok()) return base::Errorf("build request: {}", origin.error());
    // The client's callback sees redirects only, so the first hop must be checked here, before the
    // request is made.
    if (!HopAllowed(url, *origin, opts->allowed_hosts)) return BlockedHop("fetch of", url);

    base::http::Request req;
    req.method = "GET";
    req.url = std::string(url);
    req.max_body_bytes = maxBytes;
    // The limit depends on the status: with `maxBytes` at 262144, a 200 may fill it all, while a
    // 404 gets 4096 bytes.
    req.body_limit_for_status = [maxBytes](int status) {
      return status == 200 ? maxBytes : std::min(maxBytes, kErrorBodyBytes);
    };
    base::Result<base::http::Response> resp = client->Do(fetch_ctx, req);
    if (!resp.ok()) {
      if (base::http::IsInvalidRequest(resp.error())) {
        return base::Errorf("build request: {}", resp.error());
      }
      return base::Errorf("fetch {}: {}", url, resp.error());
    }
    // Tested before the size, so an error answer with a long body is reported by its status and
    // not as too large.
    if (resp->status != 200) {
      return GuideProxyFailure("http-error", resp->status,
                               base::Error::New(base::Code::kUnavailable,
                                                fmt::format("unexpected status {}", resp->status)));
    }
    if (resp->body_exceeded) {
      return GuideProxyFailure(
          "response-too-large", 0,
          base::Error::New(base::Code::kResourceExhausted,
                           fmt::format("response exceeded {} bytes", maxBytes)));
    }
    return std::move(resp->body);
  };
}

std::string buildPackageFileURL(std::string_view base, std::string_view path,
                                std::string_view file) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (base.empty() || path.empty() || file.empty()) return {};
  std::string out(base);
  out.push_back('/');
  // On false, `out` may already hold the start of the part, so it is dropped and an empty string
  // returned.
  if (!AppendSafePart(out, path)) return {};
  out.push_back('/');
  if (!AppendSafePart(out, file)) return {};
  return out;
}

}  // namespace plugin
