// The route table: every resource path the app serves and its handler. A path matches
// exactly; every method reaches the handler, which checks the method itself.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "sdk/backend/inline_calls.h"
#include "sdk/backend/resource/httpadapter/http.h"
#include "sdk/backend/resource/httpadapter/router.h"

namespace plugin {

class App;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

// A route handler, called with the instance that serves the call.
using routeHandler = void (*)(App& app, ResponseWriter& w, const Request& r);

struct route {
  std::string_view path;
  routeHandler handler;
  // The handler answers from memory and never waits (no upstream call, no file), so the
  // framework may run it on the thread that serves every call.
  bool fromMemory = false;
};

// The rows of the table, in the order they are registered.
std::span<const route> routeTable();

// The calls this app answers from memory: CheckHealth and the rows marked `fromMemory`.
sdk::backend::InlineCalls inlineCalls();

// A router with every row of the table bound to `app`, which must outlive it. Fails when a row
// cannot be registered (a path that is not clean or is listed twice).
base::Result<std::shared_ptr<sdk::httpadapter::Router>> newRouter(App& app);

// "/health": 200 {"status":"ok"} for any method.
void handleHealth(App& app, ResponseWriter& w, const Request& r);

}  // namespace plugin
