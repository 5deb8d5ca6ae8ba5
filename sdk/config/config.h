// The host configuration of a call (`NorvaleCfg`): the configuration keys the host sends in
// the plugin context, with readers for the app URL and the enabled feature toggles, and the
// equality and difference that decide when an app instance is replaced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace sdk::config {

inline constexpr std::string_view kAppURL = "QZ_APP_URL";
inline constexpr std::string_view kFeatureToggles = "QZ_INSTANCE_FEATURE_TOGGLES_ENABLE";

// A set of enabled toggle names, exactly as written by the host (no trimming).
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled)
      : enabled_(std::move(enabled)) {}
  // Splits a comma-separated list; an empty text gives the empty set.
  static FeatureToggles Parse(std::string_view csv);
  bool IsEnabled(std::string_view name) const { return enabled_.count(name) > 0; }
  const std::set<std::string, std::less<>>& Enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

struct SQLConfig {
  int64_t max_open_conns_default = 0;
  int64_t max_idle_conns_default = 0;
  int64_t max_conn_lifetime_seconds_default = 0;
  int64_t row_limit = 0;
};

// Immutable after construction; share it freely between calls.
class NorvaleCfg {
 public:
  NorvaleCfg() = default;
  explicit NorvaleCfg(std::map<std::string, std::string> config) : config_(std::move(config)) {}

  // The value of `key`, or the empty text.
  const std::string& Get(std::string_view key) const;
  const std::map<std::string, std::string>& Config() const { return config_; }

  // "QZ_APP_URL", falling back to the process environment when the key is absent.
  base::Result<std::string> AppURL() const;
  // The toggles listed in "QZ_INSTANCE_FEATURE_TOGGLES_ENABLE".
  config::FeatureToggles FeatureToggles() const;
  // The readers below are not used by this program; they exist for completeness of the record.
  // "QZ_CONCURRENT_QUERY_COUNT" as a decimal integer.
  base::Result<int64_t> ConcurrentQueryCount() const;
  // The four SQL defaults, read in order; the first missing or invalid one gives the error.
  base::Result<SQLConfig> SQL() const;
  // "QZ_USER_FACING_DEFAULT_ERROR".
  base::Result<std::string> UserFacingDefaultError() const;
  // "QZ_RESPONSE_LIMIT"; 0 when missing or not a number.
  int64_t ResponseLimit() const;
  // "QZ_PLUGIN_APP_CLIENT_SECRET", falling back to the environment when the key is absent.
  base::Result<std::string> PluginAppClientSecret() const;

  // Both absent, or the same keys with the same values.
  static bool Equal(const NorvaleCfg* a, const NorvaleCfg* b);
  // Keys added, removed or changed between the two (no fixed order).
  static std::vector<std::string> Diff(const NorvaleCfg* a, const NorvaleCfg* b);

 private:
  std::map<std::string, std::string> config_;
};

// The call's configuration put into the context by the middleware chain; an empty record when
// the context holds none (never absent).
const NorvaleCfg& NorvaleConfigFromContext(const base::Context& ctx);
// A context carrying `cfg` (a null `cfg` stands for the empty record).
base::Context WithNorvaleConfig(const base::Context& ctx, std::shared_ptr<const NorvaleCfg> cfg);

// The toggles of the process environment variable "QZ_INSTANCE_FEATURE_TOGGLES_ENABLE", read
// once on first use. Per-call toggles come from `NorvaleCfg::FeatureToggles` instead.
const FeatureToggles& ProcessFeatureToggles();

}  // namespace sdk::config
