// Requests shared by the micro-benchmarks: what the host sends for a health check and for
// GET "/health", as wire messages and as converted call records.
#pragma once

#include "pluginv2/backend.pb.h"
#include "sdk/backend/records.h"

namespace bench {

const pluginv2::CallResourceRequest& WireHealthRouteCall();
const pluginv2::CheckHealthRequest& WireCheckHealth();
// The same, converted as the service adapters convert them.
const sdk::backend::CallResourceRequest& HealthRouteCall();
const sdk::backend::CheckHealthRequest& CheckHealthCall();

}  // namespace bench
