#include "pkg/plugin/stridewell_settings.h"

#include <simdjson.h>

#include <charconv>
#include <utility>

#include "base/json_writer.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace plugin {

namespace {

// {"error": <error>, "diagnostics": <diagnostic>} with the given status.
void writeReadFailure(ResponseWriter& w, std::string_view error,
                      const guideProxyDiagnostic& diagnostic, int status) {
  writeJSON(
      w,
      [&](base::JsonWriter& j) {
        j.BeginObject();
        j.Key("error");
        j.String(error);
        j.Key("diagnostics");
        diagnostic.WriteJson(j);
        j.EndObject();
      },
      status);
}

guideProxyDiagnostic GateDiagnostic(std::string_view stage, std::string_view resource,
                                    std::string_view operation, std::string_view reason) {
  guideProxyDiagnostic d;
  d.stage = std::string(stage);
  d.resource = std::string(resource);
  d.operation = std::string(operation);
  d.outcome = "error";
  d.reason = std::string(reason);
  return d;
}

bool StringIs(simdjson::dom::element obj, std::string_view key, std::string_view want) {
  std::string_view got;
  return obj[key].get(got) == simdjson::SUCCESS && got == want;
}

}  // namespace

std::optional<appPlatformReadTarget> appPlatformReadClient(App& app, ResponseWriter& w,
                                                           const Request& r,
                                                           std::string_view resource,
                                                           std::string_view operation) {
  sdk::httpadapter::SetHeader(w.Header(), "Cache-Control", "no-store");
  if (r.method != "GET") {
    sdk::httpadapter::SetHeader(w.Header(), "Allow", "GET");
    writeError(w, "method not allowed", 405);
    return std::nullopt;
  }

  // An empty subject is accepted here: reading needs a verified caller, not a user id.
  identityOutcome outcome = verifyIDToken(app, r).outcome;
  if (outcome != identityOutcome::identityVerified) {
    writeReadFailure(w, identityReason(outcome),
                     GateDiagnostic("identity", resource, operation, "identity-unavailable"), 403);
    return std::nullopt;
  }

  std::string ns;
  if (const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx)) {
    ns = pc->namespace_;
  }
  base::Result<std::string> app_url = sdk::config::NorvaleConfigFromContext(r.ctx).AppURL();
  if (ns.empty() || !app_url.ok() || app_url->empty() || app.oboExchanger == nullptr) {
    writeReadFailure(w, "app platform proxy unavailable",
                     GateDiagnostic("configuration", resource, operation, "proxy-unavailable"),
                     503);
    return std::nullopt;
  }
  return appPlatformReadTarget{
      newAppPlatformListClient(*app_url, app.oboExchanger, r.HeaderValue("X-Norvale-Id"),
                               app.ctxLogger(r.ctx)),
      std::move(ns)};
}

void handleAppPlatformRead(App& app, ResponseWriter& w, const Request& r, std::string_view resource,
                           std::string_view name, size_t maxBytes) {
  std::optional<appPlatformReadTarget> target = appPlatformReadClient(app, w, r, resource, "get");
  if (!target) return;
  target->client->set_attempt(readAttempt(r));

  base::Result<std::string> object =
      target->client->getItem(r.ctx, target->ns, resource, name, maxBytes);
  if (object.ok()) {
    writeJSON(
        w, [&](base::JsonWriter& j) { j.Raw(*object); }, 200);
    return;
  }

  const base::Error& err = object.error();
  const int status = appPlatformReadErrorStatus(err);
  const bool settings = resource == kSettingsResource;
  if (settings && r.QueryValue("absence") == "explicit" && isSettingsNotConfigured(err)) {
    writeJSON(
        w,
        [](base::JsonWriter& j) {
          j.BeginObject();
          j.Key("state");
          j.String("not-configured");
          j.EndObject();
        },
        200);
    return;
  }
  const bool not_served = status == 404 || status == 405 || status == 501;
  writeReadFailure(
      w, settings && not_served ? "settings-upstream-unavailable" : "app platform read failed",
      *appPlatformDiagnostic(err, resource, "get"), status);
}

void handleStridewellSettings(App& app, ResponseWriter& w, const Request& r) {
  handleAppPlatformRead(app, w, r, kSettingsResource, kSettingsName, kSettingsMaxBytes);
}

bool isSettingsNotConfigured(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr || up->status != 404 || up->body.empty()) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(up->body).get(doc) != simdjson::SUCCESS) return false;
  int64_t code = 0;
  if (!StringIs(doc, "kind", "Status") || !StringIs(doc, "apiVersion", "v1") ||
      !StringIs(doc, "status", "Failure") || !StringIs(doc, "reason", "NotFound") ||
      doc["code"].get(code) != simdjson::SUCCESS || code != 404) {
    return false;
  }
  simdjson::dom::element details;
  if (doc["details"].get(details) != simdjson::SUCCESS || !details.is_object()) return false;
  if (!StringIs(details, "group", AppGroup()) || !StringIs(details, "kind", kSettingsResource) ||
      !StringIs(details, "name", kSettingsName)) {
    return false;
  }
  simdjson::dom::element causes;
  if (details["causes"].get(causes) == simdjson::SUCCESS) {
    simdjson::dom::array list;
    // Any cause at all describes another failure than an object that was never stored.
    if (!causes.is_null() && !(causes.get(list) == simdjson::SUCCESS && list.size() == 0)) {
      return false;
    }
  }
  return true;
}

int readAttempt(const Request& r) {
  const std::string text = r.QueryValue("attempt");
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 1) return 1;
  return value > 10 ? 10 : value;
}

int appPlatformReadErrorStatus(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up != nullptr && up->status >= 400 && up->status <= 599 && up->status != 401) {
    return up->status;
  }
  return 502;
}

}  // namespace plugin
