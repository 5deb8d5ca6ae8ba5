/*
 * Answers a read of the settings object and turns a failed read into one of three answers:
 * "not-configured" with status 200, a resource that is not served, or a general read failure. The
 * strict test for an object never stored decides whether the first applies, and only for callers
 * that ask for it.
 */
#include "pkg/plugin/stridewell_settings.h"

#include "base/json_writer.h"
#include "pkg/plugin/app_platform_read.h"
#include "pkg/plugin/app_platform_status.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/settings.h"

namespace plugin {

void handleStridewellSettings(App& app, ResponseWriter& w, const Request& r) {
  const base::Error failed =
      readAppPlatformObject(app, w, r, kSettingsResource, kSettingsName, kSettingsMaxBytes);
  // An empty error means that nothing is left to write here.
  if (!failed) return;

  // Without the query the same 404 falls through and is reported as a failure below.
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
  // The status is tested first, so the body of any other answer is not parsed.
  if (up == nullptr || up->status != 404) return false;
  std::optional<appPlatformStatus> st = ReadAppPlatformStatus(up->body);
  // Any cause at all describes another failure than an object that was never stored.
  return st && st->api_version == "v1" && st->status == "Failure" && st->reason == "NotFound" &&
         st->code == 404 && st->details && st->details->group == AppGroup() &&
         st->details->kind == kSettingsResource && st->details->name == kSettingsName &&
         !st->details->has_causes;
}

}  // namespace plugin
