/*
 * Turns one constant table of paths and handlers into the two things the framework is given: the
 * list of calls that may run inline, and a router with each path bound to the app. Both functions
 * walk the table through routeTable(), so a new row reaches both without another edit here.
 */
#include "pkg/plugin/resources.h"

#include <fmt/format.h>

#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_my.h"
#include "pkg/plugin/completion_records_create.h"
#include "pkg/plugin/completion_records_my.h"
#include "pkg/plugin/custom_guides_routes.h"
#include "pkg/plugin/learning_insights.h"
#include "pkg/plugin/package_recommendations.h"
#include "pkg/plugin/stridewell_settings.h"

namespace plugin {
namespace {

// One row per route; add a route by adding its row (the handler is declared in its topic's
// header).
constexpr route kRoutes[] = {
    {"/stridewell-settings", handleStridewellSettings},
    {"/health", handleHealth, /*fromMemory=*/true},
    {"/completion-records", handleCreateCompletionRecord},
    {"/completion-records/my", handleMyCompletions},
    {"/completion-records/capability", handleCompletionCapability},
    {"/custom-guides", handleCustomGuides},
    {"/custom-guide", handleCustomGuide},
    {"/custom-guide-repository", handleCustomGuideRepository},
    {"/package-recommendations", handlePackageRecommendations},
    {"/assignments/my", handleMyAssignments},
    {"/learning-insights", handleLearningInsights},
};

}  // namespace

std::span<const route> routeTable() { return kRoutes; }

sdk::backend::InlineCalls inlineCalls() {
  sdk::backend::InlineCalls calls;
  calls.check_health = true;  // App::CheckHealth answers a constant
  for (const route& r : routeTable()) {
    // A row without the third initializer keeps fromMemory at false, so with the rows above only
    // "/health" is added here.
    if (r.fromMemory) calls.resource_paths.emplace_back(r.path);
  }
  return calls;
}

base::Result<std::shared_ptr<sdk::httpadapter::Router>> newRouter(App& app) {
  auto router = std::make_shared<sdk::httpadapter::Router>();
  for (const route& r : routeTable()) {
    // The closure keeps its own copy of the function pointer, but holds `app` by reference.
    routeHandler handler = r.handler;
    base::Error err = router->Handle(
        std::string(r.path),
        [&app, handler](ResponseWriter& w, const Request& req) { handler(app, w, req); });
    // The first row that fails ends the loop. The partly filled router is dropped with its local
    // pointer, so a caller gets the full table or an error.
    if (err) return base::Errorf("route table: {}", err);
  }
  return router;
}

}  // namespace plugin
