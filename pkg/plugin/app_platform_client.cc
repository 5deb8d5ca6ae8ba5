/*
 * Lists, reads and writes namespaced objects of the host's resource API over HTTP. A call is
 * checked for an empty or dot-segment namespace or name, its URL is built, and `send` gets an
 * access token and performs the request. The caller then turns the status and body into a result
 * or a typed failure. List variants meet in `listPageInto` and differ in how they decode; writes
 * meet in `sendObject`. Clients can share an upstream, which holds the HTTP client and the claims
 * for the first-call log lines, while the reusable object token belongs to one client and is
 * guarded by its mutex.
 */
#include "pkg/plugin/app_platform_client.h"

#include <simdjson.h>

#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/json_decode.h"
#include "base/json_error.h"
#include "base/strings.h"
#include "base/url.h"
#include "pkg/plugin/settings.h"

namespace plugin {

namespace {

// Applied twice: as the HTTP client's timeout and as the context deadline handed to `send`. The
// second also covers the token mint, so mint and request together get 15 seconds, not 15 each.
constexpr auto kOperationDeadline = std::chrono::seconds(15);
// Bounds both what is read of a refused answer and what of it goes into the error message.
constexpr size_t kErrorBodyBytes = 2048;
constexpr int kGuidePageSize = 100;
// 8 MiB, the bound on one page of guides; the total over the pages is the `max_bytes` of
// `drainGuideResources`.
constexpr size_t kGuidePageBytes = 8'388'608;
// Reached after 500 full pages of 100 items; the drain then stops with what it has.
constexpr size_t kMaxDrainedItems = 50'000;
// The length of {"items":[]}: the answer that holds no item at all.
constexpr size_t kEmptyItemsAnswerBytes = 12;
// A fixed text for the log line, which shows how the request was authenticated without holding the
// real token.
constexpr std::string_view kOutboundCredential = "X-Access-Token=<obo-access-token>";
// The largest answer checked with a thread's own parser; a larger one gets a parser of its own,
// so that no worker thread keeps buffers of several times the largest answer it ever read.
constexpr size_t kThreadParserBytes = 1 << 20;

// Redirects stay off so that the token header goes to no address but the one built here.
base::http::ClientOptions UpstreamClientOptions() {
  base::http::ClientOptions opts;
  opts.timeout = kOperationDeadline;
  opts.redirects = base::http::RedirectPolicy::Never();
  return opts;
}

// The name is escaped as one segment, but escaping does not change "." or "..", so callers run
// `RefuseDotSegments` before they come here.
std::string ObjectURL(std::string_view app_url, std::string_view group_version, std::string_view ns,
                      std::string_view resource, std::string_view name) {
  std::string url = buildAppPlatformURL(app_url, group_version, ns, resource);
  url.push_back('/');
  url += PathEscapeSegment(name);
  return url;
}

// Whether `body` is one well-formed JSON value (surrounding white space allowed).
bool ValidJson(std::string_view body) {
  // The kept parser belongs to one thread, so concurrent calls need no lock. `own` is filled for a
  // body over 1 MiB and is freed on return.
  thread_local simdjson::dom::parser kept(kThreadParserBytes);
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser& parser = base::BoundedParser(kept, kThreadParserBytes, body.size(), &own);
  simdjson::dom::element doc;
  // The `true` lets simdjson copy the body into a padded buffer, since a `string_view` promises no
  // readable bytes past its end. The DOM parse goes through the entire document, so a fault near
  // the end is found too.
  return parser.parse(body.data(), body.size(), true).get(doc) == simdjson::SUCCESS;
}

// The typed failure of an answer that was not accepted: "app platform <operation> <resource>:
// status <n>: <the answer's first 2048 bytes, trimmed>", with its "Retry-After"; the bytes are
// kept as the failure's body when `keep_body`.
base::Error StatusFailure(std::string_view operation, std::string_view resource,
                          base::http::Response& resp, bool keep_body) {
  // Takes the body out of `resp`; the status and headers read further down are untouched by the
  // move.
  std::string body = std::move(resp.body);
  // The cut comes before the trim, so the message can hold fewer than 2048 bytes, and a kept body
  // still has its surrounding white space.
  if (body.size() > kErrorBodyBytes) body.resize(kErrorBodyBytes);
  std::string msg = fmt::format("app platform {} {}: status {}: {}", operation, resource,
                                resp.status, base::TrimSpace(body));
  // The message already holds its own copy of the text, so clearing the body here does not shorten
  // it.
  if (!keep_body) body.clear();
  return AppPlatformUpstreamError(resp.status, std::string(resp.Header("Retry-After")),
                                  std::move(msg), std::move(body));
}

// Status 200 is fixed because callers test for it first: the upstream accepted the request and the
// answer was merely too long.
base::Error TooLarge(std::string message) {
  return GuideProxyFailure("response-too-large", 200, base::Error::New(std::move(message)));
}

// A list answer that did not decode: as the decoder said when it already carries a diagnostic,
// else "invalid-json" "app platform list: decode: %w".
base::Error ListDecodeFailure(const base::Error& decoded) {
  // Wrapping such an error again would replace the decoder's own diagnostic with the general
  // "invalid-json".
  if (base::As<guideProxyError>(decoded) != nullptr) return decoded;
  return GuideProxyFailure("invalid-json", 200,
                           base::Errorf("app platform list: decode: {}", decoded));
}

}  // namespace

std::string PathEscapeSegment(std::string_view s) { return base::url::PathEscape(s); }

// Trailing slashes of `app_url` are dropped so that the path starts with exactly one. With group
// version "g/v1", namespace "n" and resource "things" the path is
// "/apis/g/v1/namespaces/n/things".
std::string buildAppPlatformURL(std::string_view app_url, std::string_view group_version,
                                std::string_view ns, std::string_view resource) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  std::string gv;
  size_t start = 0;
  while (true) {
    // The group version is escaped piece by piece so that its own slash stays a separator. For
    // "g/v1" the first round finds the slash at 1 and adds "g", then `start` is 2. The second
    // finds none, and `substr` clamps the huge count to the end and adds "v1".
    size_t slash = group_version.find('/', start);
    gv += PathEscapeSegment(group_version.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    gv.push_back('/');
    start = slash + 1;
  }
  return fmt::format("{}/apis/{}/namespaces/{}/{}", app_url, gv, PathEscapeSegment(ns),
                     PathEscapeSegment(resource));
}

// Attached as a cause to each refusal of a dot segment, so that a caller can recognise it without
// reading the message.
const base::Error& ErrInvalidObjectName() {
  static const base::Error e = base::Error::Sentinel("invalid name", base::Code::kInvalidArgument);
  return e;
}

namespace {

// Matches the whole segment: "..." or "a..b" passes, as neither has a special meaning in a path.
bool IsDotSegment(std::string_view s) { return s == "." || s == ".."; }

// "app platform <operation>: invalid namespace "..""; empty when neither `ns` nor `name` is a
// dot segment. `name` is empty for collection operations.
base::Error RefuseDotSegments(std::string_view operation, std::string_view ns,
                              std::string_view name) {
  // Dot segments are resolved away when a URL is normalised, so ".." as a name would address a
  // different path. The namespace is tested first, and the value printed below is chosen by the
  // same test: for namespace ".." and name "." the message names the namespace.
  std::string_view what = IsDotSegment(ns) ? "namespace" : IsDotSegment(name) ? "name" : "";
  if (what.empty()) return {};
  return base::Error::WithCauses(base::Code::kInvalidArgument,
                                 fmt::format("app platform {}: invalid {} \"{}\"", operation, what,
                                             IsDotSegment(ns) ? ns : name),
                                 {ErrInvalidObjectName()});
}

}  // namespace

// What `send` sends and how it reads the answer.
struct appPlatformListClient::roundTrip {
  // The views and pointers here are borrowed and must stay valid until `send` returns. Callers
  // fill the struct with designated initializers, which C++ requires in declaration order, so
  // moving a field breaks them.
  std::string_view operation;  // "list", "get", ...: the prefix of mint and transport failures
  bool wrap_failures = true;   // false: mint and transport failures come back as they are
  bool shared_token = false;   // the client's object token, else a fresh mint
  std::string_view method = "GET";
  std::string url;
  // The namespace the token is minted for; the request path already has it inside `url`.
  std::string_view ns;
  // Null means a request without a body. A pointer to an empty view is still a write, with a
  // content type and with 201 accepted.
  const std::string_view* body = nullptr;  // a JSON body; 201 then counts as accepted too
  // Bounds accepted answers; refused ones are held to `kErrorBodyBytes`.
  size_t max_bytes = 0;
  // Shown an accepted answer's body as it arrives (see Request::on_body_progress); may be null.
  const std::function<void(std::string_view)>* progress = nullptr;
};

appPlatformUpstream::appPlatformUpstream() : http_(UpstreamClientOptions()) {}

// Clients built without an upstream of their own meet here, so the first LIST and first create are
// logged once for all of them together.
const std::shared_ptr<appPlatformUpstream>& appPlatformUpstream::Shared() {
  // Never destroyed: requests may still run while the process exits.
  static const auto* shared =
      new std::shared_ptr<appPlatformUpstream>(std::make_shared<appPlatformUpstream>());
  return *shared;
}

appPlatformListClient::appPlatformListClient(std::string app_url,
                                             std::shared_ptr<const auth::accessTokenMinter> minter,
                                             std::string id_token, sdk::log::Logger logger)
    : appPlatformListClient(std::move(app_url), std::move(minter), std::move(id_token),
                            std::move(logger), appPlatformUpstream::Shared()) {}

// Inside the initializers the names in parentheses are the parameters, not the members they
// shadow. `send` dereferences `minter` and `upstream` without a test, so neither may be null when
// a request is made.
appPlatformListClient::appPlatformListClient(std::string app_url,
                                             std::shared_ptr<const auth::accessTokenMinter> minter,
                                             std::string id_token, sdk::log::Logger logger,
                                             std::shared_ptr<appPlatformUpstream> upstream)
    : appURL(std::move(app_url)),
      minter(std::move(minter)),
      idToken(std::move(id_token)),
      logger(std::move(logger)),
      upstream(std::move(upstream)) {}

std::shared_ptr<appPlatformListClient> newAppPlatformListClient(
    std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
    std::string id_token, sdk::log::Logger logger) {
  return newAppPlatformListClient(std::move(app_url), std::move(minter), std::move(id_token),
                                  std::move(logger), appPlatformUpstream::Shared());
}

std::shared_ptr<appPlatformListClient> newAppPlatformListClient(
    std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
    std::string id_token, sdk::log::Logger logger, std::shared_ptr<appPlatformUpstream> upstream) {
  // Callers may pass an absent upstream to mean the process's own; replacing it here lets the
  // methods use `upstream` without a null test.
  if (upstream == nullptr) upstream = appPlatformUpstream::Shared();
  return std::make_shared<appPlatformListClient>(std::move(app_url), std::move(minter),
                                                 std::move(id_token), std::move(logger),
                                                 std::move(upstream));
}

// Called after a claim on the upstream has been won. The ID token is logged merely as present or
// absent.
void appPlatformListClient::LogFirstUpstream(std::string_view message, std::string_view resource,
                                             int status) {
  logger.Info(message, "resource", resource, "status", status, "idTokenPresent", !idToken.empty(),
              "outboundCredential", kOutboundCredential);
}

// An answer with any HTTP status comes back as a success, so callers must look at `status` and
// `body_exceeded` themselves. An error from here means that the mint or the transport failed.
base::Result<base::http::Response> appPlatformListClient::send(const base::Context& ctx,
                                                               const roundTrip& rt) {
  // For operation "get" and an error "timeout" this gives "app platform get: timeout"; `getItem`
  // turns the prefix off.
  auto failed = [&rt](const base::Error& err) -> base::Error {
    if (!rt.wrap_failures) return err;
    return base::Errorf("app platform {}: {}", rt.operation, err);
  };
  // `get` and the writes reuse the client's token, while lists and `getItem` mint a fresh one. The
  // context already carries the deadline, so a slow mint leaves less time for the request.
  base::Result<std::string> token = rt.shared_token
                                        ? sharedObjectToken(ctx, rt.ns)
                                        : auth::mintAccessToken(ctx, *minter, rt.ns, idToken);
  if (!token.ok()) return failed(token.error());
  base::http::Request req;
  req.method = std::string(rt.method);
  req.url = rt.url;
  req.headers.emplace_back("X-Access-Token", std::move(*token));
  if (rt.body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(*rt.body);
  }
  req.headers.emplace_back("Accept", "application/json");
  req.max_body_bytes = rt.max_bytes;
  // Bodies are parsed in place by simdjson, which reads up to its padding past the end.
  req.body_slack = simdjson::SIMDJSON_PADDING;
  // The success bound for the accepted statuses, the error bound otherwise.
  req.body_limit_for_status = [max = rt.max_bytes, writes = rt.body != nullptr](int status) {
    // With a bound of 8388608, a GET answered 200 may fill all of it and one answered 404 gets
    // 2048 bytes. A 201 counts as accepted only when a body was sent.
    const bool accepted = status == 200 || (writes && status == 201);
    return accepted ? max : kErrorBodyBytes;
  };
  // Two tests are needed: the pointer is null for most callers, and `listPageBody` may point at an
  // empty function, whose call would throw.
  if (rt.progress != nullptr && *rt.progress) {
    req.on_body_progress = [progress = rt.progress](int status, std::string_view body) {
      // The text of a refused answer must not reach a caller that expects the start of a list.
      if (status == 200) (*progress)(body);
    };
  }
  base::Result<base::http::Response> resp = upstream->http().Do(ctx, req);
  if (!resp.ok()) return failed(resp.error());
  return resp;
}

base::Result<appPlatformListPage> appPlatformListClient::listPage(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes) {
  // Filled by the callback while `listPageInto` runs. Decoding inside that call makes a bad body
  // part of the logged outcome of the list.
  appPlatformListPage page;
  RETURN_IF_ERROR(listPageInto(ctx, group_version, ns, resource, continue_token, limit, max_bytes,
                               [&page](std::string& body) -> base::Error {
                                 ASSIGN_OR_RETURN(page, DecodeAppPlatformListPage(body));
                                 return {};
                               }));
  return page;
}

// Lets the caller decode into its own type. The body belongs to this call, so `decode` may change
// it or move it out but must not keep references into it.
base::Error appPlatformListClient::listPageDecoded(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
    base::FunctionRef<base::Error(std::string& body)> decode) {
  return listPageInto(ctx, group_version, ns, resource, continue_token, limit, max_bytes, decode);
}

// Returns the body undecoded, so the list is logged as successful before anyone has parsed it. A
// decoding error found later belongs in `listPageDecodeFailure`.
base::Result<std::string> appPlatformListClient::listPageBody(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
    const std::function<void(std::string_view received)>& progress) {
  std::string body;
  RETURN_IF_ERROR(listPageInto(
      ctx, group_version, ns, resource, continue_token, limit, max_bytes,
      [&body](std::string& got) -> base::Error {
        body = std::move(got);
        return {};
      },
      &progress));
  return body;
}

// Gives a caller that decodes after the call the same typed failure and log line that
// `listPageInto` produces for a decoder it runs itself. A successful decode logs nothing here.
base::Error appPlatformListClient::listPageDecodeFailure(std::string_view ns,
                                                         std::string_view resource,
                                                         const base::Error& decoded) {
  if (decoded.ok()) return {};
  base::Error err = ListDecodeFailure(decoded);
  logAppPlatformResult(logger, ns, resource, "list", attempt_, err);
  return err;
}

// Fetches one page of raw guide items; an empty `continue_token` asks for the first page.
base::Result<appPlatformRawListPage> appPlatformListClient::listRawPage(
    const base::Context& ctx, std::string_view ns, std::string_view continue_token) {
  appPlatformRawListPage page;
  RETURN_IF_ERROR(listPageInto(ctx, AppGroupVersion(), ns, "interactiveguides", continue_token,
                               kGuidePageSize, kGuidePageBytes,
                               [&page](std::string& body) -> base::Error {
                                 ASSIGN_OR_RETURN(page, DecodeAppPlatformRawListPage(body));
                                 return {};
                               }));
  return page;
}

base::Error appPlatformListClient::listPageInto(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
    base::FunctionRef<base::Error(std::string&)> decode,
    const std::function<void(std::string_view)>* progress) {
  // Bad arguments are refused before the block that ends in the log call, so they produce no
  // request and no result line.
  if (ns.empty())
    return base::Error::New(base::Code::kInvalidArgument, "app platform list: empty namespace");
  RETURN_IF_ERROR(RefuseDotSegments("list", ns, ""));
  // The work sits in a lambda so that its early returns, the hidden ones of `ASSIGN_OR_RETURN`
  // included, all lead to the single log call below.
  base::Error err = [&]() -> base::Error {
    // Query keys in sorted order: "continue" before "limit".
    std::string url = buildAppPlatformURL(appURL, group_version, ns, resource);
    url.push_back('?');
    // The first page has no token and gives "?limit=100"; a token "a=b" gives
    // "?continue=a%3Db&limit=100".
    if (!continue_token.empty()) {
      url += "continue=" + base::url::QueryEscape(continue_token) + "&";
    }
    url += "limit=" + std::to_string(limit);
    ASSIGN_OR_RETURN(base::http::Response resp,
                     send(ctx.WithTimeout(kOperationDeadline), {.operation = "list",
                                                                .url = std::move(url),
                                                                .ns = ns,
                                                                .max_bytes = max_bytes,
                                                                .progress = progress}));
    // Claimed once an answer of any status has arrived, so a failed connection does not use up the
    // line and a refused first list is still logged with its status.
    if (upstream->claimFirstList()) {
      LogFirstUpstream("app platform proxy: first upstream LIST", resource, resp.status);
    }
    // The status comes before the size: a long error page may overrun its smaller bound too, and
    // it should be reported by its status, not as too large.
    if (resp.status != 200) return StatusFailure("list", resource, resp, false);
    if (resp.body_exceeded) {
      return TooLarge(fmt::format("app platform list: page response exceeded {} bytes", max_bytes));
    }
    base::Error decoded = decode(resp.body);
    if (!decoded.ok()) return ListDecodeFailure(decoded);
    return {};
  }();
  logAppPlatformResult(logger, ns, resource, "list", attempt_, err);
  return err;
}

// Returns the client's object token, minting it on first use. Concurrent first calls join one
// flight and so cause one mint instead of several.
base::Result<std::string> appPlatformListClient::sharedObjectToken(const base::Context& ctx,
                                                                   std::string_view ns) {
  {
    // The lock ends with this block. The flight's function takes the same non-recursive mutex, so
    // holding it across `Do` could deadlock, and the mint would block the other callers.
    std::lock_guard<std::mutex> lock(objectTokenMu);
    if (!objectToken.empty()) return objectToken;
  }
  return objectTokenMint.Do(ctx, 0, [&]() -> base::Result<std::string> {
    {
      // A mint that finished between the check above and this flight's start is reused.
      std::lock_guard<std::mutex> lock(objectTokenMu);
      if (!objectToken.empty()) return objectToken;
    }
    base::Result<std::string> token = auth::mintAccessToken(ctx, *minter, ns, idToken);
    // A failed mint is not stored, so a later call tries again.
    if (token.ok()) {
      std::lock_guard<std::mutex> lock(objectTokenMu);
      objectToken = *token;
    }
    return token;
  });
}

// Returns the object's raw body without checking that it is JSON. Unlike `getItem`, it takes a
// group version, uses the shared token and prefixes its failures.
base::Result<std::string> appPlatformListClient::get(const base::Context& ctx,
                                                     std::string_view group_version,
                                                     std::string_view ns, std::string_view resource,
                                                     std::string_view name, size_t max_bytes) {
  if (ns.empty() || name.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform get: empty name");
  }
  RETURN_IF_ERROR(RefuseDotSegments("get", ns, name));
  // Set from inside the lambda, whose own return value is just the error that gets logged.
  std::string out;
  base::Error err = [&]() -> base::Error {
    ASSIGN_OR_RETURN(base::http::Response resp,
                     send(ctx.WithTimeout(kOperationDeadline),
                          {.operation = "get",
                           .shared_token = true,
                           .url = ObjectURL(appURL, group_version, ns, resource, name),
                           .ns = ns,
                           .max_bytes = max_bytes}));
    // The refused answer's bytes are kept with the error, which a list does not do.
    if (resp.status != 200) return StatusFailure("get", resource, resp, true);
    if (resp.body_exceeded) {
      return TooLarge(fmt::format("app platform get: response exceeded {} bytes", max_bytes));
    }
    out = std::move(resp.body);
    return {};
  }();
  logAppPlatformResult(logger, ns, resource, "get", attempt_, err);
  if (!err.ok()) return err;
  return out;
}

// The common path of create, update and status writes. It does not log the outcome; that is left
// to the caller. `operation` ends up in the error text and decides whether the first-create line
// applies.
base::Error appPlatformListClient::sendObject(const base::Context& ctx, std::string_view method,
                                              std::string url, std::string_view resource,
                                              std::string_view operation, std::string_view ns,
                                              std::string_view body, size_t max_bytes) {
  ASSIGN_OR_RETURN(base::http::Response resp,
                   send(ctx.WithTimeout(kOperationDeadline), {.operation = operation,
                                                              .shared_token = true,
                                                              .method = method,
                                                              .url = std::move(url),
                                                              .ns = ns,
                                                              .body = &body,
                                                              .max_bytes = max_bytes}));
  // The operation is compared first, so an update or a status write cannot use up the claim. A
  // refused create does use it.
  if (operation == "create" && upstream->claimFirstCreate()) {
    LogFirstUpstream("app platform proxy: first upstream create", resource, resp.status);
  }
  // The answer of a successful write is read (up to its bound) only so that the connection can
  // be reused; its content is never returned.
  if (resp.status == 200 || resp.status == 201) return {};
  return StatusFailure(operation, resource, resp, true);
}

// Posts to the collection, so the path has no object name and the namespace alone is checked for
// dot segments.
base::Error appPlatformListClient::create(const base::Context& ctx, std::string_view group_version,
                                          std::string_view ns, std::string_view resource,
                                          std::string_view body, size_t max_bytes) {
  if (ns.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform create: empty namespace");
  }
  RETURN_IF_ERROR(RefuseDotSegments("create", ns, ""));
  base::Error err =
      sendObject(ctx, "POST", buildAppPlatformURL(appURL, group_version, ns, resource), resource,
                 "create", ns, body, max_bytes);
  logAppPlatformResult(logger, ns, resource, "create", attempt_, err);
  return err;
}

// Sends the whole object by PUT. Messages and log lines call this operation "update", not
// "replace".
base::Error appPlatformListClient::replace(const base::Context& ctx, std::string_view group_version,
                                           std::string_view ns, std::string_view resource,
                                           std::string_view name, std::string_view body,
                                           size_t max_bytes) {
  if (ns.empty() || name.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform update: empty name");
  }
  RETURN_IF_ERROR(RefuseDotSegments("update", ns, name));
  base::Error err = sendObject(ctx, "PUT", ObjectURL(appURL, group_version, ns, resource, name),
                               resource, "update", ns, body, max_bytes);
  logAppPlatformResult(logger, ns, resource, "update", attempt_, err);
  return err;
}

base::Error appPlatformListClient::updateStatus(const base::Context& ctx,
                                                std::string_view group_version, std::string_view ns,
                                                std::string_view resource, std::string_view name,
                                                std::string_view body, size_t max_bytes) {
  if (ns.empty() || name.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform status: empty name");
  }
  RETURN_IF_ERROR(RefuseDotSegments("status", ns, name));
  // "/status" is appended after the name was escaped, so its slash remains a separator. The result
  // is returned without the log line that `create` and `replace` write.
  return sendObject(ctx, "PUT", ObjectURL(appURL, group_version, ns, resource, name) + "/status",
                    resource, "status", ns, body, max_bytes);
}

// Reads one object in the app's own group version for a caller that wants the upstream's raw
// answer. Failures of the mint or transport keep their original error.
base::Result<std::string> appPlatformListClient::getItem(const base::Context& ctx,
                                                         std::string_view ns,
                                                         std::string_view resource,
                                                         std::string_view name, size_t max_bytes) {
  RETURN_IF_ERROR(RefuseDotSegments("get", ns, name));
  std::string out;
  base::Error err = [&]() -> base::Error {
    // 2048 bytes kept of a failure, one more read to tell a longer body, which is then not kept.
    ASSIGN_OR_RETURN(base::http::Response resp,
                     send(ctx.WithTimeout(kOperationDeadline),
                          {.wrap_failures = false,
                           .url = ObjectURL(appURL, AppGroupVersion(), ns, resource, name),
                           .ns = ns,
                           .max_bytes = max_bytes}));
    if (resp.status == 200) {
      if (resp.body_exceeded) return TooLarge("invalid app platform upstream response");
      // The text is returned as it came, so it is checked here; otherwise a broken body would pass
      // as a successful read.
      if (!ValidJson(resp.body)) {
        return GuideProxyFailure("invalid-json", 200,
                                 base::JsonSyntaxError("invalid app platform upstream response"));
      }
      out = std::move(resp.body);
      return {};
    }
    std::string kept;
    // A refused body of 2048 bytes is kept whole; one of 2049 sets `body_exceeded` and is dropped,
    // so nobody receives a cut one.
    if (!resp.body_exceeded) kept = std::move(resp.body);
    return AppPlatformUpstreamError(resp.status, "",
                                    fmt::format("app platform upstream status {}", resp.status),
                                    std::move(kept));
  }();
  logAppPlatformResult(logger, ns, resource, "get", attempt_, err);
  if (!err.ok()) return err;
  return out;
}

// Allocated once and never destroyed, so the reference stays valid while the process exits.
const base::Error& ErrRepeatedGuideContinueToken() {
  static const base::Error* const kErr = new base::Error(base::Error::Sentinel(
      "custom guides: the listing repeated a continue token", base::Code::kUnavailable));
  return *kErr;
}

// Follows the continue tokens and gathers guide items until the listing ends or a bound is met.
// Meeting a bound is a success with a shorter list, whereas a failed page discards what was
// gathered.
base::Result<std::vector<std::string>> appPlatformListClient::drainGuideResources(
    const base::Context& ctx, std::string_view ns, size_t max_bytes) {
  std::vector<std::string> items;
  size_t size = kEmptyItemsAnswerBytes;
  std::string continue_token;
  std::unordered_set<std::string> sent;  // the tokens sent so far, the empty first one too
  while (true) {
    ASSIGN_OR_RETURN(appPlatformRawListPage page, listRawPage(ctx, ns, continue_token));
    for (std::string& item : page.items) {
      // Keeps `size` equal to the length of {"items":[...]} with the items so far, plus one comma
      // for each item after the first. Items of 10 and 20 bytes give 12 + 10 = 22, then 22 + 20 +
      // 1 = 43.
      const size_t next = size + item.size() + (items.empty() ? 0 : 1);
      // A total of exactly `max_bytes` still fits. The first item that does not fit ends the drain
      // even if a later one would, so the result is a prefix of the listing in its order.
      if (next > max_bytes || items.size() >= kMaxDrainedItems) {
        logger.Warn("custom guides: list truncated", "namespace", ns, "items", items.size(),
                    "bytes", size, "maxBytes", max_bytes);
        return items;
      }
      items.push_back(std::move(item));
      size = next;
    }
    // The end is told by the missing token and not by an empty page, which may still be followed
    // by others.
    if (page.continue_token.empty()) return items;
    // The token just sent is recorded before the new one is looked up, so a page that returns its
    // own token is caught as well. Tokens "", "a", "b" and then "a" again end in the error instead
    // of an endless loop.
    sent.insert(std::move(continue_token));
    if (sent.contains(page.continue_token)) return ErrRepeatedGuideContinueToken();
    continue_token = std::move(page.continue_token);
  }
}

}  // namespace plugin
