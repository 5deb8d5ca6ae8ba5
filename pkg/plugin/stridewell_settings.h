// The settings read route and the two pieces it is built from, which the other single-object
// read routes reuse: the read gate (method, caller identity and configuration checks, then a
// resource API client) and the single-object read with its failure statuses.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/plugin/app_platform_client.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

inline constexpr std::string_view kSettingsResource = "stridewellsettings";
inline constexpr std::string_view kSettingsName = "default";
inline constexpr size_t kSettingsMaxBytes = 1'048'576;

// A client for the caller and the namespace it reads in.
struct appPlatformReadTarget {
  std::shared_ptr<appPlatformListClient> client;
  std::string ns;
};

// The read gate. Sets "Cache-Control" "no-store"; answers 405 (with "Allow" "GET") for another
// method, 403 for a caller that cannot be verified and 503 when the resource API cannot be
// reached at all, and then gives nothing. Otherwise gives a client and the namespace.
std::optional<appPlatformReadTarget> appPlatformReadClient(App& app, ResponseWriter& w,
                                                           const Request& r,
                                                           std::string_view resource,
                                                           std::string_view operation);

// Reads one object through the gate and answers with it exactly as stored (compacted), or with
// the failure's status, error text and diagnostics.
void handleAppPlatformRead(App& app, ResponseWriter& w, const Request& r, std::string_view resource,
                           std::string_view name, size_t maxBytes);

// "/stridewell-settings": the "default" settings object, up to 1 MiB.
void handleStridewellSettings(App& app, ResponseWriter& w, const Request& r);

// Whether a failed read says that the settings object was never stored: a 404 whose kept body
// is the resource API's own not-found status object for it.
bool isSettingsNotConfigured(const base::Error& err);

// The browser's own retry number from the query "attempt", clamped to 1..10 (1 when missing or
// not a number).
int readAttempt(const Request& r);

// The status a read route answers for a failure: an upstream 400..599 other than 401 as it
// came, everything else 502.
int appPlatformReadErrorStatus(const base::Error& err);

}  // namespace plugin
