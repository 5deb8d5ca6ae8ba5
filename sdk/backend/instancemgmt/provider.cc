// The app's instance provider: instance keys, the replacement rule and instance creation.
#include <utility>

#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace sdk::instancemgmt {
namespace {

// Tells a caller which key an app instance belongs under, whether a cached instance is out of
// date, and how to build a new one. Key and creation fail with the same shared error when the
// plugin context has no app settings, while the update check accepts such a context. That check
// compares the current context with the one stored beside the cached instance.
const base::Error& ErrNoAppSettings() {
  static const base::Error e =
      base::Error::Sentinel("app instance settings cannot be nil", base::Code::kInvalidArgument);
  return e;
}

class AppInstanceProvider final : public InstanceProvider {
 public:
  explicit AppInstanceProvider(InstanceFactory factory) : factory_(std::move(factory)) {}

  base::Result<std::string> GetKey(const base::Context& ctx,
                                   const backend::PluginContext& pc) const override {
    if (!pc.app_instance_settings) return ErrNoAppSettings();
    const std::string tenant = backend::TenantIDFromContext(ctx);
    const std::string org = std::to_string(pc.org_id);
    std::string key;
    key.reserve(tenant.size() + pc.plugin_id.size() + org.size() + 2);
    // The tenant part is there only when the context has one: tenant "t1", plugin "p" and org 7
    // give "t1#p#7", without a tenant "p#7".
    if (!tenant.empty()) key.append(tenant).append("#");
    key.append(pc.plugin_id).append("#").append(org);
    return key;
  }

  bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc,
                   const CachedInstance& cached) const override {
    const auto& now_settings = pc.app_instance_settings;
    const auto& then_settings = cached.plugin_context.app_instance_settings;
    bool settings_changed;
    if (now_settings && then_settings) {
      // Only the update stamps are compared, so settings that differ under an equal stamp do not
      // count as changed.
      settings_changed = now_settings->updated != then_settings->updated;
    } else {
      // Also reached when neither side has settings; two empty values compare equal, so nothing
      // has changed.
      settings_changed = now_settings != then_settings;  // one side has none
    }
    const config::NorvaleCfg* now_cfg = pc.norvale_config.get();
    const config::NorvaleCfg* then_cfg = cached.plugin_context.norvale_config.get();
    bool config_changed = !config::NorvaleCfg::Equal(now_cfg, then_cfg);
    if (!settings_changed && !config_changed) return false;

    // GetKey fails if the current context has no settings; the log then carries an empty key and
    // the answer stays true.
    std::string key = GetKey(ctx, pc).value_or("");
    log::Logger logger = log::DefaultLogger().FromContext(ctx);
    if (settings_changed) {
      logger.Debug("App instance needs update: app settings changed", "key", key);
    }
    if (config_changed) {
      logger.Debug("App instance needs update: config changed", "key", key, "diff",
                   config::NorvaleCfg::Diff(now_cfg, then_cfg));
    }
    return true;
  }

  base::Result<Instance> NewInstance(const base::Context& ctx,
                                     const backend::PluginContext& pc) const override {
    if (!pc.app_instance_settings) return ErrNoAppSettings();
    // Missing settings are GetKey's only error and were ruled out above, so the fallback is not
    // used here.
    std::string key = GetKey(ctx, pc).value_or("");
    log::DefaultLogger().FromContext(ctx).Debug("App instance created", "key", key);
    backend::AppInstanceSettings settings = *pc.app_instance_settings;
    return factory_(ctx, settings);
  }

 private:
  InstanceFactory factory_;
};

}  // namespace

std::shared_ptr<InstanceProvider> NewAppInstanceProvider(InstanceFactory factory) {
  return std::make_shared<AppInstanceProvider>(std::move(factory));
}

}  // namespace sdk::instancemgmt
