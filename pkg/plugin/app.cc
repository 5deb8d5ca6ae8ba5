#include "pkg/plugin/app.h"

#include <utility>

#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/package_recommendations.h"
#include "pkg/plugin/resources.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/resource/httpadapter/httpadapter.h"

namespace plugin {
namespace {

// Per-user limits of the expensive routes: 20 at once, then 1 a second.
constexpr double kRateBurst = 20;
constexpr double kRateRefillPerSec = 1;

// Builds the on-behalf-of exchanger for `credential` at `token_exchange_url`: none (and no
// error) when the credential is empty.
base::Result<std::shared_ptr<const auth::Exchanger>> newOboExchanger(
    std::string_view credential, std::string_view token_exchange_url) {
  ASSIGN_OR_RETURN(std::shared_ptr<auth::Exchanger> exchanger,
                   auth::Exchanger::New(credential, token_exchange_url));
  return std::shared_ptr<const auth::Exchanger>(std::move(exchanger));
}

}  // namespace

appProcessState processState() {
  // The settings live as long as the process: held without ownership.
  std::shared_ptr<const Settings> settings(std::shared_ptr<const Settings>(), &CurrentSettings());
  static const std::shared_ptr<packageCache> packages =
      std::make_shared<packageCache>([](const base::Context& ctx) {
        // Read at each refresh: whatever calls first, the refresh sees the settings of the start.
        const Settings& s = CurrentSettings();
        return fetchAndParsePackageRepository(ctx, s.package_repository_url,
                                              packageRepositorySourceFor(s));
      });
  return {settings, packages, appPlatformUpstream::Shared()};
}

const sdk::log::Logger& pluginLogger() {
  static const sdk::log::Logger* logger =
      new sdk::log::Logger(sdk::log::DefaultLogger().With("plugin", kPluginID));
  return *logger;
}

App::App() : logger(pluginLogger()), process(processState()) {}

base::Error App::CallResource(const base::Context& ctx,
                              const sdk::backend::CallResourceRequest& req,
                              sdk::backend::CallResourceResponseSender& sender) {
  return CallResourceHandler->CallResource(ctx, req, sender);
}

void App::Dispose() { logger.Info("Disposing plugin instance"); }

sdk::log::Logger App::ctxLogger(const base::Context& ctx) const { return logger.FromContext(ctx); }

base::Result<sdk::instancemgmt::Instance> NewApp(
    const base::Context& ctx, const sdk::backend::AppInstanceSettings& settings) {
  return NewAppWith(ctx, settings, processState());
}

base::Result<sdk::instancemgmt::Instance> NewAppWith(
    const base::Context& ctx, const sdk::backend::AppInstanceSettings& settings,
    appProcessState process) {
  auto app = std::make_shared<App>();
  app->process = std::move(process);
  const sdk::log::Logger log = app->ctxLogger(ctx);

  // The service credential; it is handed to the exchanger and never logged or kept here.
  std::string access_token;
  if (auto it = settings.decrypted_secure_json_data.find("accessToken");
      it != settings.decrypted_secure_json_data.end()) {
    access_token = it->second;
  }

  app->completionWriteRateLimiter =
      std::make_shared<userRateLimiter>(kRateBurst, kRateRefillPerSec);
  app->assignmentsReadRateLimiter =
      std::make_shared<userRateLimiter>(kRateBurst, kRateRefillPerSec);

  base::Result<std::shared_ptr<const auth::Exchanger>> exchanger =
      newOboExchanger(access_token, app->process.settings->token_exchange_url);
  if (!exchanger.ok()) {
    log.Warn("On-behalf-of auth setup failed, App Platform proxy routes disabled", "error",
             exchanger.error());
  } else {
    app->oboExchanger = std::move(exchanger).value();
    if (!app->oboExchanger) {
      log.Info("On-behalf-of auth not provisioned, App Platform proxy routes disabled");
    }
  }

  base::Result<std::shared_ptr<sdk::httpadapter::Router>> router = newRouter(*app);
  if (!router.ok()) {
    // Cannot happen with a well-formed table; serve what there is rather than fail the instance.
    log.Error("Failed to build the route table", "error", router.error());
    router = std::make_shared<sdk::httpadapter::Router>();
  }
  app->CallResourceHandler = sdk::httpadapter::New(std::move(router).value());
  return sdk::instancemgmt::Instance(std::move(app));
}

}  // namespace plugin
