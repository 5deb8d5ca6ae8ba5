// The app instance: one per instance key, shared by all concurrent calls for that key. It
// answers health checks, routes resource calls through its route table, and owns the
// per-instance state of the handlers (on-behalf-of exchanger, ID-token verifier cache, per-user
// rate limiters).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/rate_limiter.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/records.h"

namespace plugin {

namespace auth {
class Exchanger;
class IDTokenVerifier;
}  // namespace auth

inline constexpr std::string_view kPluginID = "norvale-stridewell-app";

// The process-wide default logger with "plugin" = "norvale-stridewell-app".
const sdk::log::Logger& pluginLogger();

class appPlatformUpstream;
class packageCache;

// What every instance of the process shares: the deployment settings and, beside them, the
// process-wide caches of the routes. The process has one (`processState`); an in-process test
// makes its own, so that its instances reach its fakes and start from empty caches.
struct appProcessState {
  std::shared_ptr<const Settings> settings;
  // The package repository cache (package_recommendations.h).
  std::shared_ptr<packageCache> packages;
  // The resource clients' HTTP client and once-only "first upstream" lines; when absent, the
  // clients use the process's (`appPlatformUpstream::Shared()`).
  std::shared_ptr<appPlatformUpstream> appPlatform;
};
// The process's: the settings read at start (`CurrentSettings`).
appProcessState processState();

// Always owned by a shared pointer (`NewApp`): background work that a call starts holds the
// instance through `weak_from_this`, so an instance disposed while that work runs stays whole
// until it ends.
class App final : public sdk::backend::Handler,
                  public sdk::instancemgmt::Disposable,
                  public std::enable_shared_from_this<App> {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Always OK "Plugin is running"; touches nothing else.
  base::Result<sdk::backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const sdk::backend::CheckHealthRequest& req) override;
  // Routes the call through the route table.
  base::Error CallResource(const base::Context& ctx, const sdk::backend::CallResourceRequest& req,
                           sdk::backend::CallResourceResponseSender& sender) override;
  unsigned Capabilities() const override { return kCheckHealth | kCallResource; }
  // Logs Info "Disposing plugin instance"; releases nothing else.
  void Dispose() override;

  // `logger` with the call's contextual fields; handlers log through it.
  sdk::log::Logger ctxLogger(const base::Context& ctx) const;

  // Set at construction and never changed afterwards.
  std::shared_ptr<sdk::backend::Handler> CallResourceHandler;  // the adapter over the routes
  sdk::log::Logger logger;
  // What the instance shares with the rest of the process: `processState()` unless a test
  // built the instance against its own fakes.
  appProcessState process;
  std::shared_ptr<userRateLimiter> completionWriteRateLimiter;
  std::shared_ptr<userRateLimiter> assignmentsReadRateLimiter;

  // On-behalf-of minting for the host's resource API; absent when no access token is
  // provisioned or its set-up failed (the routes that need it then report themselves
  // unavailable). Set at construction.
  std::shared_ptr<const auth::Exchanger> oboExchanger;

  // The cached verifier of callers' ID tokens, rebuilt when the host app URL changes.
  std::mutex idVerifierMu;
  std::shared_ptr<auth::IDTokenVerifier> idVerifier;  // guarded by idVerifierMu
  std::string idVerifierAppURL;                       // guarded by idVerifierMu
  // On the steady clock: the age must not follow steps of the wall clock.
  std::chrono::steady_clock::time_point idVerifierCreatedAt;  // guarded by idVerifierMu
};

// The app factory handed to the instance provider. Never fails: a failed exchanger set-up
// leaves the instance without one.
base::Result<sdk::instancemgmt::Instance> NewApp(const base::Context& ctx,
                                                 const sdk::backend::AppInstanceSettings& settings);
// The same with a process state of the caller's in place of the process's.
base::Result<sdk::instancemgmt::Instance> NewAppWith(
    const base::Context& ctx, const sdk::backend::AppInstanceSettings& settings,
    appProcessState process);

}  // namespace plugin
