// The three read routes over the organisation's custom guides ("interactiveguides"):
// "/custom-guides" (the stored objects as they are), "/custom-guide" (one of them by name) and
// "/custom-guide-repository" (the normalised catalogue with a capability flag).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "pkg/plugin/custom_guides_model.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

// The whole answer of "/custom-guides" and of one "/custom-guide".
inline constexpr size_t kCustomGuidesListBytes = 33'554'432;
inline constexpr size_t kCustomGuideReadBytes = 8'388'608;

// Every stored object of the namespace, each as the resource API returned it:
// {"items":[...]}. The read gate answers method, identity and configuration failures; a drain
// failure is "app platform read failed" with the read routes' status.
void handleCustomGuides(App& app, ResponseWriter& w, const Request& r);

// One stored object by the query "name" (its first value). An invalid name is refused 400
// "invalid guide name" before anything else is looked at, the method included.
void handleCustomGuide(App& app, ResponseWriter& w, const Request& r);

// Whether `name` may name a guide: not empty, "." or "..", without "/", "\" or "%", and
// without a control character (U+0000 to U+001F, U+007F to U+009F), judged by code point.
bool isValidCustomGuideName(std::string_view name);

// The catalogue: 200 with the capability and the entries (or why there are none), 503 when
// the failure may pass.
void handleCustomGuideRepository(App& app, ResponseWriter& w, const Request& r);

// The answer of "/custom-guide-repository"; members in this order, "diagnostics" and "asOf"
// left out when absent or empty, "reason" inside "capability" when empty.
struct customGuideRepositoryResponse {
  std::optional<guideProxyDiagnostic> diagnostics;
  bool available = false;
  std::string reason;
  std::vector<customGuideRepositoryEntry> guides;
  std::string as_of;
};
void EncodeJSON(base::JsonWriter& j, const customGuideRepositoryResponse& response);

// A failure that may pass: "Retry-After" "30" and 503 {"diagnostics": the list diagnostic of
// `err`, "error": "custom-guide-repository-unavailable"}.
void writeCustomGuideUnavailable(App& app, ResponseWriter& w, const base::Error& err);

}  // namespace plugin
