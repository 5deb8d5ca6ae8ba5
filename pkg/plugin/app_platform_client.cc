#include "pkg/plugin/app_platform_client.h"

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "base/http_client.h"
#include "base/json_decode.h"
#include "base/json_error.h"
#include "base/url.h"
#include "pkg/plugin/settings.h"

namespace plugin {

namespace {

constexpr auto kOperationDeadline = std::chrono::seconds(15);
constexpr size_t kErrorBodyBytes = 2048;
constexpr int kGuidePageSize = 100;
constexpr size_t kGuidePageBytes = 8'388'608;
constexpr size_t kMaxDrainedItems = 50'000;
// The length of {"items":[]}: the answer that holds no item at all.
constexpr size_t kEmptyItemsAnswerBytes = 12;
constexpr std::string_view kOutboundCredential = "X-Access-Token=<obo-access-token>";
// The largest answer parsed with a thread's own parser: a page of 500 typical records (about
// 0.4 MiB) fits. A larger answer gets a parser of its own, so that no worker thread keeps
// buffers of several times the largest page it ever read.
constexpr size_t kThreadParserBytes = 1 << 20;

// One client for every request: 15 s overall, a 3xx is the answer. Connections are shared by
// every client of the process anyway.
const base::http::Client& UpstreamHTTPClient() {
  static const base::http::Client* client = [] {
    base::http::ClientOptions opts;
    opts.timeout = kOperationDeadline;
    opts.redirects = base::http::RedirectPolicy::Never();
    return new base::http::Client(opts);
  }();
  return *client;
}

// Once-only flags of the "first upstream" info lines; set by whichever call gets there first.
std::atomic<bool> first_list_logged{false};
std::atomic<bool> first_create_logged{false};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ObjectURL(std::string_view app_url, std::string_view group_version, std::string_view ns,
                      std::string_view resource, std::string_view name) {
  std::string url = buildAppPlatformURL(app_url, group_version, ns, resource);
  url.push_back('/');
  url += PathEscapeSegment(name);
  return url;
}

#define JSON_TRY(expr)                                               \
  do {                                                               \
    if (auto _json_code = (expr); _json_code != simdjson::SUCCESS) { \
      return base::JsonDecodeError(_json_code);                      \
    }                                                                \
  } while (0)

base::Error DecodeListMetadata(simdjson::ondemand::value& v, std::string* continue_token) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj));
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field));
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    if (key == "continue") {
      simdjson::ondemand::value value = field.value();
      RETURN_IF_ERROR(base::ReadJsonOptionalString(value, continue_token));
    }
  }
  return {};
}

base::Error DecodeItemMetadata(simdjson::ondemand::value& v, appPlatformListItem* item) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj));
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field));
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    simdjson::ondemand::value value = field.value();
    if (key == "name") {
      RETURN_IF_ERROR(base::ReadJsonOptionalString(value, &item->name));
    } else if (key == "resourceVersion") {
      RETURN_IF_ERROR(base::ReadJsonOptionalString(value, &item->resource_version));
    } else if (key == "annotations") {
      if (base::IsJsonNull(value)) continue;
      simdjson::ondemand::object annotations;
      JSON_TRY(value.get_object().get(annotations));
      for (auto a_result : annotations) {
        simdjson::ondemand::field a;
        JSON_TRY(std::move(a_result).get(a));
        std::string_view a_key;
        JSON_TRY(a.unescaped_key().get(a_key));
        simdjson::ondemand::value a_value = a.value();
        std::string text;
        RETURN_IF_ERROR(base::ReadJsonOptionalString(a_value, &text));
        item->annotations[std::string(a_key)] = std::move(text);
      }
    }
  }
  return {};
}

base::Error DecodeItem(simdjson::ondemand::value& v, appPlatformListItem* item) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj));
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field));
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    simdjson::ondemand::value value = field.value();
    if (key == "metadata") {
      RETURN_IF_ERROR(DecodeItemMetadata(value, item));
    } else if (key == "spec") {
      RETURN_IF_ERROR(base::ReadJsonRaw(value, &item->spec));
    } else if (key == "status") {
      RETURN_IF_ERROR(base::ReadJsonRaw(value, &item->status));
    }
  }
  return {};
}

// Decodes a list answer into `page` or, when it is null, into `raw`. Unknown keys are ignored.
base::Error DecodeListPage(std::string& body, appPlatformListPage* page,
                           appPlatformRawListPage* raw) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  thread_local simdjson::ondemand::parser kept(kThreadParserBytes);
  std::optional<simdjson::ondemand::parser> own;
  simdjson::ondemand::parser& parser =
      base::BoundedParser(kept, kThreadParserBytes, body.size(), &own);
  simdjson::ondemand::document doc;
  JSON_TRY(parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
               .get(doc));
  simdjson::ondemand::object root;
  JSON_TRY(doc.get_object().get(root));
  std::string& continue_token = page ? page->continue_token : raw->continue_token;
  for (auto field_result : root) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field));
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    simdjson::ondemand::value value = field.value();
    if (key == "metadata") {
      RETURN_IF_ERROR(DecodeListMetadata(value, &continue_token));
    } else if (key == "items") {
      if (page) page->items.clear();
      if (raw) raw->items.clear();
      if (base::IsJsonNull(value)) continue;
      simdjson::ondemand::array items;
      JSON_TRY(value.get_array().get(items));
      for (auto item_result : items) {
        simdjson::ondemand::value item;
        JSON_TRY(item_result.get(item));
        if (page) {
          RETURN_IF_ERROR(DecodeItem(item, &page->items.emplace_back()));
        } else {
          RETURN_IF_ERROR(base::ReadJsonRaw(item, &raw->items.emplace_back()));
        }
      }
    }
  }
  // Anything after the list object (another value) makes the answer malformed.
  if (!base::JsonDocumentAtEnd(doc)) {
    return base::JsonSyntaxError("content after the list object");
  }
  return {};
}

#undef JSON_TRY

// Whether `body` is one well-formed JSON value (surrounding white space allowed).
bool ValidJson(std::string_view body) {
  thread_local simdjson::dom::parser kept(kThreadParserBytes);
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser& parser = base::BoundedParser(kept, kThreadParserBytes, body.size(), &own);
  simdjson::dom::element doc;
  return parser.parse(body.data(), body.size(), true).get(doc) == simdjson::SUCCESS;
}

// The bound of a body: the success bound for the accepted statuses, the error bound otherwise.
std::function<size_t(int)> BodyLimits(size_t success_bytes, bool writes) {
  return [success_bytes, writes](int status) {
    const bool accepted = status == 200 || (writes && status == 201);
    return accepted ? success_bytes : kErrorBodyBytes;
  };
}

}  // namespace

base::Result<appPlatformListPage> DecodeAppPlatformListPage(std::string& body) {
  appPlatformListPage page;
  RETURN_IF_ERROR(DecodeListPage(body, &page, nullptr));
  return page;
}

base::Result<appPlatformRawListPage> DecodeAppPlatformRawListPage(std::string& body) {
  appPlatformRawListPage page;
  RETURN_IF_ERROR(DecodeListPage(body, nullptr, &page));
  return page;
}

std::string PathEscapeSegment(std::string_view s) { return base::url::PathEscape(s); }

std::string buildAppPlatformURL(std::string_view app_url, std::string_view group_version,
                                std::string_view ns, std::string_view resource) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  std::string gv;
  size_t start = 0;
  while (true) {
    size_t slash = group_version.find('/', start);
    gv += PathEscapeSegment(group_version.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    gv.push_back('/');
    start = slash + 1;
  }
  return fmt::format("{}/apis/{}/namespaces/{}/{}", app_url, gv, PathEscapeSegment(ns),
                     PathEscapeSegment(resource));
}

const base::Error& ErrInvalidObjectName() {
  static const base::Error e = base::Error::Sentinel("invalid name", base::Code::kInvalidArgument);
  return e;
}

namespace {

bool IsDotSegment(std::string_view s) { return s == "." || s == ".."; }

// "app platform <operation>: invalid namespace "..""; empty when neither `ns` nor `name` is a
// dot segment. `name` is empty for collection operations.
base::Error RefuseDotSegments(std::string_view operation, std::string_view ns,
                              std::string_view name) {
  std::string_view what = IsDotSegment(ns) ? "namespace" : IsDotSegment(name) ? "name" : "";
  if (what.empty()) return {};
  return base::Error::WithCauses(base::Code::kInvalidArgument,
                                 fmt::format("app platform {}: invalid {} \"{}\"", operation, what,
                                             IsDotSegment(ns) ? ns : name),
                                 {ErrInvalidObjectName()});
}

}  // namespace

appPlatformListClient::appPlatformListClient(std::string app_url,
                                             std::shared_ptr<const auth::accessTokenMinter> minter,
                                             std::string id_token, sdk::log::Logger logger)
    : appURL(std::move(app_url)),
      minter(std::move(minter)),
      idToken(std::move(id_token)),
      logger(std::move(logger)) {}

std::shared_ptr<appPlatformListClient> newAppPlatformListClient(
    std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
    std::string id_token, sdk::log::Logger logger) {
  return std::make_shared<appPlatformListClient>(std::move(app_url), std::move(minter),
                                                 std::move(id_token), std::move(logger));
}

void appPlatformListClient::LogFirstUpstream(std::string_view message, std::string_view resource,
                                             int status) {
  logger.Info(message, "resource", resource, "status", status, "idTokenPresent", !idToken.empty(),
              "outboundCredential", kOutboundCredential);
}

void appPlatformListClient::ObserveFirstCreate(std::string_view resource, int status) {
  if (!first_create_logged.exchange(true)) {
    LogFirstUpstream("app platform proxy: first upstream create", resource, status);
  }
}

base::Result<appPlatformListPage> appPlatformListClient::listPage(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes) {
  appPlatformListPage page;
  RETURN_IF_ERROR(
      listPageInto(ctx, group_version, ns, resource, continue_token, limit, max_bytes,
                   [&page](std::string& body) { return DecodeListPage(body, &page, nullptr); }));
  return page;
}

base::Error appPlatformListClient::listPageDecoded(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
    base::FunctionRef<base::Error(std::string& body)> decode) {
  return listPageInto(ctx, group_version, ns, resource, continue_token, limit, max_bytes, decode);
}

base::Result<appPlatformRawListPage> appPlatformListClient::listRawPage(
    const base::Context& ctx, std::string_view ns, std::string_view continue_token) {
  appPlatformRawListPage page;
  RETURN_IF_ERROR(listPageInto(ctx, AppGroupVersion(), ns, "interactiveguides", continue_token,
                               kGuidePageSize, kGuidePageBytes, [&page](std::string& body) {
                                 return DecodeListPage(body, nullptr, &page);
                               }));
  return page;
}

base::Error appPlatformListClient::listPageInto(
    const base::Context& ctx, std::string_view group_version, std::string_view ns,
    std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
    base::FunctionRef<base::Error(std::string&)> decode) {
  if (ns.empty())
    return base::Error::New(base::Code::kInvalidArgument, "app platform list: empty namespace");
  RETURN_IF_ERROR(RefuseDotSegments("list", ns, ""));
  base::Error err = [&]() -> base::Error {
    // Query keys in sorted order: "continue" before "limit".
    std::string url = buildAppPlatformURL(appURL, group_version, ns, resource);
    url.push_back('?');
    if (!continue_token.empty()) {
      url += "continue=" + base::url::QueryEscape(continue_token) + "&";
    }
    url += "limit=" + std::to_string(limit);

    const base::Context op_ctx = ctx.WithTimeout(kOperationDeadline);
    base::Result<std::string> token = auth::mintAccessToken(op_ctx, *minter, ns, idToken);
    if (!token.ok()) return base::Errorf("app platform list: {}", token.error());

    base::http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    req.headers = {{"X-Access-Token", *token}, {"Accept", "application/json"}};
    req.max_body_bytes = max_bytes;
    req.body_limit_for_status = BodyLimits(max_bytes, false);
    base::Result<base::http::Response> resp = UpstreamHTTPClient().Do(op_ctx, req);
    if (!resp.ok()) return base::Errorf("app platform list: {}", resp.error());

    if (!first_list_logged.exchange(true)) {
      LogFirstUpstream("app platform proxy: first upstream LIST", resource, resp->status);
    }
    if (resp->status != 200) {
      std::string_view body = resp->body;
      if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
      return AppPlatformUpstreamError(resp->status, std::string(resp->Header("Retry-After")),
                                      fmt::format("app platform list {}: status {}: {}", resource,
                                                  resp->status, TrimSpace(body)));
    }
    if (resp->body_exceeded) {
      return GuideProxyFailure(
          "response-too-large", 200,
          base::Error::New(
              fmt::format("app platform list: page response exceeded {} bytes", max_bytes)));
    }
    base::Error decoded = decode(resp->body);
    if (!decoded.ok()) {
      if (base::As<guideProxyError>(decoded) != nullptr) return decoded;
      return GuideProxyFailure("invalid-json", 200,
                               base::Errorf("app platform list: decode: {}", decoded));
    }
    return {};
  }();
  logAppPlatformResult(logger, ns, resource, "list", attempt_, err);
  return err;
}

base::Result<std::string> appPlatformListClient::sharedObjectToken(const base::Context& ctx,
                                                                   std::string_view ns) {
  // Held while minting, so that concurrent object operations of this client mint once.
  std::lock_guard<std::mutex> lock(objectTokenMu);
  if (!objectToken.empty()) return objectToken;
  base::Result<std::string> token = auth::mintAccessToken(ctx, *minter, ns, idToken);
  if (token.ok()) objectToken = *token;
  return token;
}

base::Result<std::string> appPlatformListClient::get(const base::Context& ctx,
                                                     std::string_view group_version,
                                                     std::string_view ns, std::string_view resource,
                                                     std::string_view name, size_t max_bytes) {
  if (ns.empty() || name.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform get: empty name");
  }
  RETURN_IF_ERROR(RefuseDotSegments("get", ns, name));
  std::string out;
  base::Error err = [&]() -> base::Error {
    const base::Context op_ctx = ctx.WithTimeout(kOperationDeadline);
    base::Result<std::string> token = sharedObjectToken(op_ctx, ns);
    if (!token.ok()) return base::Errorf("app platform get: {}", token.error());
    base::http::Request req;
    req.method = "GET";
    req.url = ObjectURL(appURL, group_version, ns, resource, name);
    req.headers = {{"X-Access-Token", *token}, {"Accept", "application/json"}};
    req.max_body_bytes = max_bytes;
    req.body_limit_for_status = BodyLimits(max_bytes, false);
    base::Result<base::http::Response> resp = UpstreamHTTPClient().Do(op_ctx, req);
    if (!resp.ok()) return base::Errorf("app platform get: {}", resp.error());
    if (resp->status == 200) {
      if (resp->body_exceeded) {
        return GuideProxyFailure("response-too-large", 200,
                                 base::Error::New(fmt::format(
                                     "app platform get: response exceeded {} bytes", max_bytes)));
      }
      out = std::move(resp->body);
      return {};
    }
    std::string body = std::move(resp->body);
    if (body.size() > kErrorBodyBytes) body.resize(kErrorBodyBytes);
    std::string msg =
        fmt::format("app platform get {}: status {}: {}", resource, resp->status, TrimSpace(body));
    return AppPlatformUpstreamError(resp->status, std::string(resp->Header("Retry-After")),
                                    std::move(msg), std::move(body));
  }();
  logAppPlatformResult(logger, ns, resource, "get", attempt_, err);
  if (!err.ok()) return err;
  return out;
}

base::Error appPlatformListClient::sendObject(const base::Context& ctx, std::string_view method,
                                              std::string url, std::string_view resource,
                                              std::string_view operation, std::string_view ns,
                                              std::string_view body, size_t max_bytes,
                                              StatusObserver observer) {
  const base::Context op_ctx = ctx.WithTimeout(kOperationDeadline);
  base::Result<std::string> token = sharedObjectToken(op_ctx, ns);
  if (!token.ok()) return base::Errorf("app platform {}: {}", operation, token.error());
  base::http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers = {{"X-Access-Token", *token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = std::string(body);
  req.max_body_bytes = max_bytes;
  req.body_limit_for_status = BodyLimits(max_bytes, true);
  base::Result<base::http::Response> resp = UpstreamHTTPClient().Do(op_ctx, req);
  if (!resp.ok()) return base::Errorf("app platform {}: {}", operation, resp.error());
  if (observer != nullptr) (this->*observer)(resource, resp->status);
  // The answer of a successful write is read (up to its bound) only so that the connection can
  // be reused; its content is never returned.
  if (resp->status == 200 || resp->status == 201) return {};
  std::string kept = std::move(resp->body);
  if (kept.size() > kErrorBodyBytes) kept.resize(kErrorBodyBytes);
  std::string msg = fmt::format("app platform {} {}: status {}: {}", operation, resource,
                                resp->status, TrimSpace(kept));
  return AppPlatformUpstreamError(resp->status, std::string(resp->Header("Retry-After")),
                                  std::move(msg), std::move(kept));
}

base::Error appPlatformListClient::create(const base::Context& ctx, std::string_view group_version,
                                          std::string_view ns, std::string_view resource,
                                          std::string_view body, size_t max_bytes) {
  if (ns.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform create: empty namespace");
  }
  RETURN_IF_ERROR(RefuseDotSegments("create", ns, ""));
  base::Error err =
      sendObject(ctx, "POST", buildAppPlatformURL(appURL, group_version, ns, resource), resource,
                 "create", ns, body, max_bytes, &appPlatformListClient::ObserveFirstCreate);
  logAppPlatformResult(logger, ns, resource, "create", attempt_, err);
  return err;
}

base::Error appPlatformListClient::replace(const base::Context& ctx, std::string_view group_version,
                                           std::string_view ns, std::string_view resource,
                                           std::string_view name, std::string_view body,
                                           size_t max_bytes) {
  if (ns.empty() || name.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "app platform update: empty name");
  }
  RETURN_IF_ERROR(RefuseDotSegments("update", ns, name));
  base::Error err = sendObject(ctx, "PUT", ObjectURL(appURL, group_version, ns, resource, name),
                               resource, "update", ns, body, max_bytes, nullptr);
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
  return sendObject(ctx, "PUT", ObjectURL(appURL, group_version, ns, resource, name) + "/status",
                    resource, "status", ns, body, max_bytes, nullptr);
}

base::Result<std::string> appPlatformListClient::getItem(const base::Context& ctx,
                                                         std::string_view ns,
                                                         std::string_view resource,
                                                         std::string_view name, size_t max_bytes) {
  RETURN_IF_ERROR(RefuseDotSegments("get", ns, name));
  std::string out;
  base::Error err = [&]() -> base::Error {
    const base::Context op_ctx = ctx.WithTimeout(kOperationDeadline);
    base::Result<std::string> token = auth::mintAccessToken(op_ctx, *minter, ns, idToken);
    if (!token.ok()) return token.error();
    base::http::Request req;
    req.method = "GET";
    req.url = ObjectURL(appURL, AppGroupVersion(), ns, resource, name);
    req.headers = {{"X-Access-Token", *token}, {"Accept", "application/json"}};
    req.max_body_bytes = max_bytes;
    // 2048 kept, one more byte read to tell a longer body, which is then not kept at all.
    req.body_limit_for_status = BodyLimits(max_bytes, false);
    base::Result<base::http::Response> resp = UpstreamHTTPClient().Do(op_ctx, req);
    if (!resp.ok()) return resp.error();
    if (resp->status == 200) {
      if (resp->body_exceeded) {
        return GuideProxyFailure("response-too-large", 200,
                                 base::Error::New("invalid app platform upstream response"));
      }
      if (!ValidJson(resp->body)) {
        return GuideProxyFailure("invalid-json", 200,
                                 base::JsonSyntaxError("invalid app platform upstream response"));
      }
      out = std::move(resp->body);
      return {};
    }
    std::string kept;
    if (!resp->body_exceeded) kept = std::move(resp->body);
    return AppPlatformUpstreamError(resp->status, "",
                                    fmt::format("app platform upstream status {}", resp->status),
                                    std::move(kept));
  }();
  logAppPlatformResult(logger, ns, resource, "get", attempt_, err);
  if (!err.ok()) return err;
  return out;
}

base::Result<std::vector<std::string>> appPlatformListClient::drainGuideResources(
    const base::Context& ctx, std::string_view ns, size_t max_bytes) {
  std::vector<std::string> items;
  size_t size = kEmptyItemsAnswerBytes;
  std::string continue_token;
  while (true) {
    ASSIGN_OR_RETURN(appPlatformRawListPage page, listRawPage(ctx, ns, continue_token));
    for (std::string& item : page.items) {
      const size_t next = size + item.size() + (items.empty() ? 0 : 1);
      if (next > max_bytes || items.size() >= kMaxDrainedItems) {
        logger.Warn("custom guides: list truncated", "namespace", ns, "items", items.size(),
                    "bytes", size, "maxBytes", max_bytes);
        return items;
      }
      items.push_back(std::move(item));
      size = next;
    }
    if (page.continue_token.empty()) return items;
    continue_token = std::move(page.continue_token);
  }
}

namespace internal {
void ResetFirstUpstreamLines() {
  first_list_logged.store(false);
  first_create_logged.store(false);
}
}  // namespace internal

}  // namespace plugin
