// The settings read route "/stridewell-settings": the app's organisation-wide settings object
// ("stridewellsettings" named "default") through the single-object read, and a browser that
// asks learns that the settings were never configured as a normal answer.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

class App;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

inline constexpr std::string_view kSettingsResource = "stridewellsettings";
inline constexpr std::string_view kSettingsName = "default";
inline constexpr size_t kSettingsMaxBytes = 1'048'576;

// The "default" settings object, up to 1 MiB, answered as stored; with the query "absence"
// "explicit", an object never stored answers 200 {"state":"not-configured"}; a resource that is
// not served (404, 405, 501) answers "settings-upstream-unavailable".
void handleStridewellSettings(App& app, ResponseWriter& w, const Request& r);

// Whether a failed read says that the settings object was never stored: a 404 whose kept body
// is the resource API's own not-found status object for it.
bool isSettingsNotConfigured(const base::Error& err);

}  // namespace plugin
