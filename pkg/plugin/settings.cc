/*
 * Builds the deployment settings from named variables and publishes one unchanging copy for the
 * process. LoadSettings depends only on its lookup, apart from opening the CA file, and stops at
 * the first bad value. InitSettings runs it under a mutex and stores the result in an atomic
 * pointer, which the accessors load without locking. Until that store they hand out a lazily built
 * copy of the defaults, so a reference taken earlier goes on showing default values. The
 * learning-host check compares a parsed URL with the published list or with one the caller passes.
 */
#include "pkg/plugin/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/posix.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"

namespace plugin {
namespace {

constexpr std::string_view kDefaultAppGroup = "stridewellbackend.ext.norvale.com";
constexpr std::string_view kDefaultTokenExchangeURL =
    "http://authapi.norvale-system.svc.cluster.local/v1/sign-access-token";
constexpr std::string_view kDefaultAuthKeysURL =
    "http://authapi.norvale-system.svc.cluster.local/v1/keys";
constexpr std::string_view kDefaultPackageRepositoryURL =
    "https://learning.norvale.net/packages/repository.json";
constexpr std::string_view kDefaultAllowedLearningHosts =
    "learning.norvale.net,learning-dev.norvale.net,learning-ops.norvale.net";
constexpr std::string_view kDefaultUpdatedTimestampAnnotation = "norvale.app/updatedTimestamp";
constexpr std::string_view kDefaultAttemptStartedAtAnnotation =
    "stridewell.norvale.com/attempt-started-at";

base::Error Invalid(std::string_view var, std::string_view why) {
  return base::Error::New(base::Code::kInvalidArgument, fmt::format("{}: {}", var, why));
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// Dot-separated labels of letters, digits and inner hyphens, each at most 63 characters, at
// most 253 in all; `lower_only` also refuses upper-case letters.
bool IsDnsName(std::string_view s, bool lower_only) {
  if (s.empty() || s.size() > 253) return false;
  auto ok_char = [&](char c) { return lower_only ? IsLowerAlnum(c) : IsAlnum(c); };
  while (true) {
    size_t dot = s.find('.');
    // With no dot left, `dot` is npos and the label is the whole rest of the name.
    std::string_view label = s.substr(0, dot);
    // This must come before front() and back(), which need a character. It also refuses "a..b" and
    // a leading dot.
    if (label.empty() || label.size() > 63) return false;
    if (!ok_char(label.front()) || !ok_char(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return ok_char(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot the rest is empty, and the next round refuses it as an empty label, so
    // "a." fails.
    s = s.substr(dot + 1);
  }
}

// An annotation key: an optional DNS-subdomain prefix and "/", then a name of at most 63
// letters, digits, "-", "_" and ".", beginning and ending with a letter or digit.
bool IsQualifiedName(std::string_view s) {
  // The split is at the first slash. A second one ends up in the name, where it is no accepted
  // character, so "a/b/c" fails; "/name" fails on its empty prefix.
  size_t slash = s.find('/');
  std::string_view name = s;
  if (slash != std::string_view::npos) {
    if (!IsDnsName(s.substr(0, slash), true)) return false;
    name = s.substr(slash + 1);
  }
  if (name.empty() || name.size() > 63) return false;
  if (!IsAlnum(name.front()) || !IsAlnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

base::Error CheckHTTPURL(std::string_view var, std::string_view value) {
  base::Result<base::url::URL> u = base::url::ParseURL(value);
  if (!u.ok()) return Invalid(var, u.error().Message());
  // A relative reference such as "/v1/keys" parses without error, so the scheme and host have to
  // be tested separately.
  if ((u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Invalid(var,
                   fmt::format("{} is not an absolute http or https URL", base::GoQuote(value)));
  }
  return {};
}

// The value of `var`, or `fallback` when it is unset or empty.
std::string ValueOr(const EnvLookup& lookup, std::string_view var, std::string_view fallback) {
  std::optional<std::string> v = lookup(var);
  // Only an empty value falls back. One made of blanks is kept and goes on to the caller's check.
  return v && !v->empty() ? *v : std::string(fallback);
}

const Settings& Defaults() {
  // The static is initialised once even when several threads arrive together. The object is never
  // deleted, so references to it stay valid until the process ends.
  static const Settings* defaults = [] {
    base::Result<Settings> s =
        LoadSettings([](std::string_view) { return std::optional<std::string>(); });
    return new Settings(s.ok() ? std::move(s).value() : Settings{});
  }();
  return *defaults;
}

std::mutex init_mu;
std::atomic<const Settings*> current{nullptr};  // set once by InitSettings under init_mu

}  // namespace

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  return base::LookupEnv(name);
}

base::Result<Settings> LoadSettings(const EnvLookup& lookup) {
  Settings s;
  s.app_group = ValueOr(lookup, "STRIDEWELL_APP_GROUP", kDefaultAppGroup);
  if (!IsDnsName(s.app_group, true)) {
    return Invalid("STRIDEWELL_APP_GROUP",
                   fmt::format("{} is not a valid DNS-style name", base::GoQuote(s.app_group)));
  }
  s.app_group_version = s.app_group + "/v1alpha1";
  // The dots are replaced in a copy because app_group must keep its own: "learn.example.org" gives
  // the toggle "aggregation.learn-example-org.enabled".
  std::string dashed = s.app_group;
  std::replace(dashed.begin(), dashed.end(), '.', '-');
  s.aggregation_toggle = "aggregation." + dashed + ".enabled";

  struct UrlSetting {
    std::string_view var;
    std::string_view fallback;
    std::string* out;
  };
  // The `out` pointers refer to fields of the local `s`, so the table is of use only inside this
  // function.
  const UrlSetting urls[] = {
      {"STRIDEWELL_TOKEN_EXCHANGE_URL", kDefaultTokenExchangeURL, &s.token_exchange_url},
      {"STRIDEWELL_AUTH_KEYS_URL", kDefaultAuthKeysURL, &s.auth_keys_url},
      {"STRIDEWELL_PACKAGE_REPOSITORY_URL", kDefaultPackageRepositoryURL,
       &s.package_repository_url},
  };
  for (const UrlSetting& u : urls) {
    *u.out = ValueOr(lookup, u.var, u.fallback);
    // The value is already in `s` when it is checked. A failure returns the error alone, so the
    // half-filled settings never reach the caller.
    RETURN_IF_ERROR(CheckHTTPURL(u.var, *u.out));
  }

  constexpr std::string_view kHostsVar = "STRIDEWELL_ALLOWED_LEARNING_HOSTS";
  std::string hosts = ValueOr(lookup, kHostsVar, kDefaultAllowedLearningHosts);
  // `rest` and `host` are views into `hosts`, which must stay unchanged during the loop; the list
  // receives its own copies.
  std::string_view rest = hosts;
  // Positions count from 1 for the error text: "a.example,,b.example" fails at entry 2.
  for (int position = 1;; ++position) {
    size_t comma = rest.find(',');
    std::string_view host = base::Trim(rest.substr(0, comma), " \t");
    if (host.empty()) return Invalid(kHostsVar, fmt::format("entry {} is empty", position));
    // Upper case is accepted here, unlike in the group. Hosts are later compared exactly, so such
    // an entry matches only a URL spelled the same way.
    if (!IsDnsName(host, false)) {
      return Invalid(kHostsVar, fmt::format("entry {} ({}) is not a host name", position,
                                            base::GoQuote(host)));
    }
    s.allowed_learning_hosts.emplace_back(host);
    // The end is tested after the entry is stored, so a trailing comma leads to one more round and
    // fails there as an empty entry.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }

  struct KeySetting {
    std::string_view var;
    std::string_view fallback;
    std::string* out;
  };
  const KeySetting keys[] = {
      {"STRIDEWELL_UPDATED_TIMESTAMP_ANNOTATION", kDefaultUpdatedTimestampAnnotation,
       &s.updated_timestamp_annotation},
      {"STRIDEWELL_ATTEMPT_STARTED_AT_ANNOTATION", kDefaultAttemptStartedAtAnnotation,
       &s.attempt_started_at_annotation},
  };
  for (const KeySetting& k : keys) {
    *k.out = ValueOr(lookup, k.var, k.fallback);
    if (!IsQualifiedName(*k.out)) {
      return Invalid(k.var, fmt::format("{} is not a valid annotation key", base::GoQuote(*k.out)));
    }
  }

  s.ca_file = ValueOr(lookup, "STRIDEWELL_CA_FILE", "");
  if (!s.ca_file.empty()) {
    // The file is only opened, to find an unreadable path at load time. Its content is not looked
    // at here.
    std::ifstream in(s.ca_file);
    if (!in) {
      return Invalid("STRIDEWELL_CA_FILE",
                     base::ErrnoError(fmt::format("cannot read {}", s.ca_file)).Message());
    }
  }
  // This path is not opened here, so a missing file does not fail the load.
  s.catalogue_file = ValueOr(lookup, "STRIDEWELL_CATALOGUE_FILE", "");
  return s;
}

base::Error InitSettings(const EnvLookup& lookup) {
  std::lock_guard<std::mutex> g(init_mu);
  // The check and the store below share the lock, so of two concurrent calls only one can succeed.
  if (current.load(std::memory_order_acquire) != nullptr) {
    return base::Error::New(base::Code::kInternal, "settings were already initialised");
  }
  // A failed load returns before the store and leaves the pointer null, so a later call with good
  // values can still succeed.
  ASSIGN_OR_RETURN(Settings s, LoadSettings(lookup));
  current.store(new Settings(std::move(s)), std::memory_order_release);  // kept for the process
  return {};
}

const Settings& CurrentSettings() {
  // The acquire pairs with the release in InitSettings: a reader that sees the pointer also sees
  // the finished object behind it.
  const Settings* s = current.load(std::memory_order_acquire);
  return s ? *s : Defaults();
}

const std::string& AppGroup() { return CurrentSettings().app_group; }
const std::string& AppGroupVersion() { return CurrentSettings().app_group_version; }
const std::string& aggregationToggle() { return CurrentSettings().aggregation_toggle; }
const std::vector<std::string>& allowedLearningHosts() {
  return CurrentSettings().allowed_learning_hosts;
}
const std::string& AttemptStartedAtAnnotation() {
  return CurrentSettings().attempt_started_at_annotation;
}
const std::string& UpdatedTimestampAnnotation() {
  return CurrentSettings().updated_timestamp_annotation;
}

bool isAllowedInteractiveLearningHost(std::string_view url) {
  return isAllowedInteractiveLearningHost(url, allowedLearningHosts());
}

bool isAllowedInteractiveLearningHost(std::string_view url, const std::vector<std::string>& hosts) {
  base::Result<base::url::URL> u = base::url::ParseURL(url);
  // A URL that does not parse is simply not allowed; the parse error is dropped.
  if (!u.ok() || u->scheme != "https") return false;  // the scheme is lower case once parsed
  const std::string host = u->Hostname();
  // The whole host must be equal, so a subdomain of a listed host does not match, and an empty
  // list allows nothing.
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace plugin
