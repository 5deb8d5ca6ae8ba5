/*
 * Reads typed settings out of the string map that the host sends with a call, and compares two
 * such maps. The readers look a key up with Find, which keeps an absent key apart from an empty
 * value; the app URL and the client secret then fall back to the process environment, and the
 * numeric readers go through ParseInt64. WithNorvaleConfig stores a shared record in a context and
 * NorvaleConfigFromContext reads it back, giving a static empty record when there is none. The
 * process-wide toggles are separate from this path and are fixed at first use.
 */
#include "sdk/config/config.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/posix.h"

namespace sdk::config {
namespace {

constexpr std::string_view kConcurrentQueryCount = "QZ_CONCURRENT_QUERY_COUNT";
constexpr std::string_view kUserFacingDefaultError = "QZ_USER_FACING_DEFAULT_ERROR";
constexpr std::string_view kResponseLimit = "QZ_RESPONSE_LIMIT";
constexpr std::string_view kPluginAppClientSecret = "QZ_PLUGIN_APP_CLIENT_SECRET";

// A decimal integer with an optional sign and nothing around it; nullopt otherwise (including
// values outside the signed 64-bit range).
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+10"
  // becomes "10". Without the inner check "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // Also reached by a lone "+", which is empty once its sign is removed.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so for "4x" it succeeds with 4;
  // comparing `ptr` with the end is what rejects the rest.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The environment variable `name`, or the empty text when it is unset.
std::string Getenv(std::string_view name) { return base::LookupEnv(name).value_or(""); }

// The value under `key`, or null when the key is absent.
const std::string* Find(const std::map<std::string, std::string>& m, std::string_view key) {
  // The map's default comparison takes only std::string keys, hence the temporary. The returned
  // pointer refers into the map and is valid only as long as the map's entry is.
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// The context value that carries the call's configuration.
struct NorvaleCfgValue {
  // The context is searched by type, and this one is local to the file, so other code can reach
  // the record only through the two context functions below. The shared pointer keeps the record
  // alive while the value exists.
  std::shared_ptr<const NorvaleCfg> cfg;
};

}  // namespace

FeatureToggles FeatureToggles::Parse(std::string_view csv) {
  std::set<std::string, std::less<>> enabled;
  // Without this return the loop would add one toggle with an empty name. Empty pieces inside a
  // list are kept: "a,,b" gives "a", "" and "b".
  if (csv.empty()) return FeatureToggles();
  size_t start = 0;
  while (true) {
    // For "a, b" the comma is at 1, so "a" is added and `start` becomes 2; the next search finds
    // none and adds " b" with its blank.
    size_t comma = csv.find(',', start);
    if (comma == std::string_view::npos) {
      enabled.emplace(csv.substr(start));
      break;
    }
    enabled.emplace(csv.substr(start, comma - start));
    start = comma + 1;
  }
  return FeatureToggles(std::move(enabled));
}

const std::string& NorvaleCfg::Get(std::string_view key) const {
  // Static, so that the returned reference stays valid after the call. Callers can't tell an
  // absent key from an empty value here.
  static const std::string kEmpty;
  const std::string* v = Find(config_, key);
  return v == nullptr ? kEmpty : *v;
}

base::Result<std::string> NorvaleCfg::AppURL() const {
  // Presence decides, not content: a key with an empty value is returned as it is and the
  // environment is not asked.
  if (const std::string* v = Find(config_, kAppURL)) return *v;
  std::string env = Getenv(kAppURL);
  if (!env.empty()) return env;
  return base::Error::New(base::Code::kNotFound,
                          "app URL not set in config. A more recent version of Norvale may be "
                          "required");
}

// Splits the list anew on each call, so keep the result when checking several toggles.
config::FeatureToggles NorvaleCfg::FeatureToggles() const {
  const std::string* v = Find(config_, kFeatureToggles);
  return v == nullptr ? config::FeatureToggles() : config::FeatureToggles::Parse(*v);
}

base::Result<int64_t> NorvaleCfg::ConcurrentQueryCount() const {
  const std::string* v = Find(config_, kConcurrentQueryCount);
  if (v == nullptr) {
    return base::Error::New(base::Code::kNotFound, "ConcurrentQueryCount not set in config");
  }
  std::optional<int64_t> n = ParseInt64(*v);
  if (!n) {
    return base::Error::New(base::Code::kInvalidArgument,
                            "ConcurrentQueryCount cannot be converted to integer");
  }
  return *n;
}

base::Result<SQLConfig> NorvaleCfg::SQL() const {
  struct Item {
    std::string_view key;
    std::string_view name;  // the name used in the error texts
    int64_t SQLConfig::*field;
  };
  // The order of the rows is the order of the checks, and so decides which error is reported when
  // several keys are bad.
  static constexpr Item kItems[] = {
      {"QZ_SQL_MAX_OPEN_CONNS_DEFAULT", "SQLDatasourceMaxOpenConnsDefault",
       &SQLConfig::max_open_conns_default},
      {"QZ_SQL_MAX_IDLE_CONNS_DEFAULT", "SQLDatasourceMaxIdleConnsDefault",
       &SQLConfig::max_idle_conns_default},
      {"QZ_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "SQLDatasourceMaxConnLifetimeSecondsDefault",
       &SQLConfig::max_conn_lifetime_seconds_default},
      {"QZ_SQL_ROW_LIMIT", "RowLimit", &SQLConfig::row_limit},
  };
  SQLConfig out;
  for (const Item& item : kItems) {
    const std::string* v = Find(config_, item.key);
    if (v == nullptr) {
      return base::Errorf(base::Code::kNotFound, "{} not set in config", item.name);
    }
    std::optional<int64_t> n = ParseInt64(*v);
    if (!n) {
      return base::Errorf(base::Code::kInvalidArgument, "{} in config is not a valid integer",
                          item.name);
    }
    // Writes through the row's member pointer. An error return above drops `out`, so callers never
    // see a half-filled record.
    out.*item.field = *n;
  }
  return out;
}

base::Result<std::string> NorvaleCfg::UserFacingDefaultError() const {
  if (const std::string* v = Find(config_, kUserFacingDefaultError)) return *v;
  return base::Error::New(base::Code::kNotFound, "UserFacingDefaultError not set in config");
}

int64_t NorvaleCfg::ResponseLimit() const {
  const std::string* v = Find(config_, kResponseLimit);
  if (v == nullptr) return 0;
  // Text that isn't a number, or is out of range, gives the same 0 as an absent key, with no
  // error.
  return ParseInt64(*v).value_or(0);
}

base::Result<std::string> NorvaleCfg::PluginAppClientSecret() const {
  if (const std::string* v = Find(config_, kPluginAppClientSecret)) return *v;
  std::string env = Getenv(kPluginAppClientSecret);
  if (!env.empty()) return env;
  return base::Error::New(base::Code::kNotFound, "PluginAppClientSecret not set in config");
}

bool NorvaleCfg::Equal(const NorvaleCfg* a, const NorvaleCfg* b) {
  // Also covers two null pointers. Null and an empty record are not equal, although Diff lists no
  // keys for them.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Both maps are ordered by key, so equal maps compare equal element by element.
  return a->config_ == b->config_;
}

std::vector<std::string> NorvaleCfg::Diff(const NorvaleCfg* a, const NorvaleCfg* b) {
  std::vector<std::string> keys;
  if (a == nullptr && b == nullptr) return keys;
  if (a == nullptr || b == nullptr) {
    // The null side counts as having no keys, so each key of the other side is a difference.
    const NorvaleCfg* present = a == nullptr ? b : a;
    keys.reserve(present->config_.size());
    for (const auto& [k, v] : present->config_) keys.push_back(k);
    return keys;
  }
  // One merge pass over the two ordered maps.
  auto ia = a->config_.begin();
  auto ib = b->config_.begin();
  while (ia != a->config_.end() || ib != b->config_.end()) {
    // The end checks come before the dereferences, so an exhausted side is never read. With keys
    // {a, c} and {b, d} the pass takes a, b, c and d in turn, advancing only the side with the
    // smaller key.
    if (ib == b->config_.end() || (ia != a->config_.end() && ia->first < ib->first)) {
      keys.push_back(ia->first);
      ++ia;
    } else if (ia == a->config_.end() || ib->first < ia->first) {
      keys.push_back(ib->first);
      ++ib;
    } else {
      // Both sides hold this key, so both advance and it is listed only when the values differ.
      if (ia->second != ib->second) keys.push_back(ia->first);
      ++ia;
      ++ib;
    }
  }
  return keys;
}

const NorvaleCfg& NorvaleConfigFromContext(const base::Context& ctx) {
  static const NorvaleCfg kEmpty;
  const NorvaleCfgValue* v = ctx.Value<NorvaleCfgValue>();
  // A stored null pointer is treated like no value at all. Otherwise the reference is to the
  // shared record itself, so it must not be used after the last owner is gone.
  return v == nullptr || v->cfg == nullptr ? kEmpty : *v->cfg;
}

base::Context WithNorvaleConfig(const base::Context& ctx, std::shared_ptr<const NorvaleCfg> cfg) {
  return ctx.WithValue(NorvaleCfgValue{std::move(cfg)});
}

const FeatureToggles& ProcessFeatureToggles() {
  // Initialized once, even with concurrent first calls; later changes to the environment have no
  // effect until the process restarts.
  static const FeatureToggles toggles = FeatureToggles::Parse(Getenv(kFeatureToggles));
  return toggles;
}

}  // namespace sdk::config
