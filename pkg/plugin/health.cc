// The health answers: the CheckHealth operation and the "/health" route.
#include "pkg/plugin/app.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/resources.h"

namespace plugin {

// Probes no dependency and ignores the request, so kOk says only that the process is able to
// answer.
base::Result<sdk::backend::CheckHealthResult> App::CheckHealth(
    const base::Context&, const sdk::backend::CheckHealthRequest&) {
  return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::kOk, "Plugin is running", ""};
}

// App and request are unnamed because neither can change the fixed answer.
void handleHealth(App&, ResponseWriter& w, const Request&) {
  writeJSON(
      w,
      [](base::JsonWriter& j) {
        j.BeginObject();
        j.Key("status");
        j.String("ok");
        j.EndObject();
      },
      200);
}

}  // namespace plugin
