/*
 * A request passes two gates in turn, the app platform configuration and then the presence of an
 * exchanger, before a client is built for it. The first gate that fails sets the reason, so a
 * request failing both reports "backend-unavailable".
 */
#include "pkg/plugin/completion_backend.h"

#include <utility>

#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/route_gate.h"
#include "pkg/plugin/settings.h"

namespace plugin {

completionConfig resolveCompletionConfig(const sdk::httpadapter::Request& r) {
  appPlatformConfig cfg = resolveAppPlatformConfig(r, aggregationToggle());
  completionConfig out;
  // The namespace is taken before the reason is checked, so a refused request still has it for
  // logging; the URL and the token stay empty then.
  out.ns = std::move(cfg.ns);
  if (!cfg.reason.empty()) {
    // The finer reasons of the shared gate are one reason to the completion routes.
    out.reason = "backend-unavailable";
    return out;
  }
  out.app_url = std::move(cfg.app_url);
  out.id_token = std::move(cfg.id_token);
  out.ok = true;
  return out;
}

completionBackend resolveCompletionWriteBackend(App& app, const sdk::httpadapter::Request& r) {
  completionConfig cfg = resolveCompletionConfig(r);
  completionBackend out;
  out.ns = std::move(cfg.ns);
  if (!cfg.ok) {
    out.reason = std::move(cfg.reason);
    return out;
  }
  if (app.oboExchanger == nullptr) {
    out.reason = "obo-unavailable";
    return out;
  }
  // The client is built anew for each call because it carries this caller's ID token and request
  // logger.
  out.client = std::make_shared<completionHTTPClient>(
      newAppPlatformListClient(std::move(cfg.app_url), app.oboExchanger, std::move(cfg.id_token),
                               app.ctxLogger(r.ctx), app.process.appPlatform));
  out.ok = true;
  return out;
}

completionBackend resolveCompletionBackend(App& app, const sdk::httpadapter::Request& r) {
  return resolveCompletionWriteBackend(app, r);
}

}  // namespace plugin
