#include "pkg/plugin/stridewell_settings.h"

#include <simdjson.h>

#include "base/json_writer.h"
#include "pkg/plugin/app_platform_read.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/settings.h"

namespace plugin {

namespace {

bool StringIs(simdjson::dom::element obj, std::string_view key, std::string_view want) {
  std::string_view got;
  return obj[key].get(got) == simdjson::SUCCESS && got == want;
}

}  // namespace

void handleStridewellSettings(App& app, ResponseWriter& w, const Request& r) {
  const base::Error failed =
      readAppPlatformObject(app, w, r, kSettingsResource, kSettingsName, kSettingsMaxBytes);
  if (!failed) return;

  if (r.QueryValue("absence") == "explicit" && isSettingsNotConfigured(failed)) {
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
  const int status = appPlatformReadErrorStatus(failed);
  const bool not_served = status == 404 || status == 405 || status == 501;
  writeAppPlatformReadFailure(
      w, not_served ? "settings-upstream-unavailable" : "app platform read failed", failed,
      kSettingsResource, "get");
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

}  // namespace plugin
