// Deployment settings: values that differ between installations (the app's API group, the
// auth service endpoints, the learning-content hosts, annotation keys, trust and catalogue
// files). Each is read once at start from its environment variable and has a built-in
// default; a variable that is unset or empty takes the default.
//
//   base::Error err = plugin::InitSettings();  // at start; stops the start on a bad value
//   plugin::AppGroupVersion();                // "stridewellbackend.ext.norvale.com/v1alpha1"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace plugin {

struct Settings {
  std::string app_group;                            // STRIDEWELL_APP_GROUP
  std::string token_exchange_url;                   // STRIDEWELL_TOKEN_EXCHANGE_URL
  std::string auth_keys_url;                        // STRIDEWELL_AUTH_KEYS_URL
  std::string package_repository_url;               // STRIDEWELL_PACKAGE_REPOSITORY_URL
  std::vector<std::string> allowed_learning_hosts;  // STRIDEWELL_ALLOWED_LEARNING_HOSTS
  std::string updated_timestamp_annotation;         // STRIDEWELL_UPDATED_TIMESTAMP_ANNOTATION
  std::string attempt_started_at_annotation;        // STRIDEWELL_ATTEMPT_STARTED_AT_ANNOTATION
  std::string ca_file;                              // STRIDEWELL_CA_FILE; empty: the system's CAs
  std::string catalogue_file;  // STRIDEWELL_CATALOGUE_FILE; empty: the built-in catalogue

  // Derived from the group.
  std::string app_group_version;   // app_group + "/v1alpha1"
  std::string aggregation_toggle;  // "aggregation." + app_group with "." as "-" + ".enabled"
};

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ProcessEnvironment(std::string_view name);

// The settings from `lookup`. A malformed value (an allowed-hosts list with an empty entry, a
// URL that is not an absolute http(s) URL, a group or host that is not a DNS-style name, an
// annotation key that is not a qualified name, a CA file that cannot be read) fails with an
// error that names the variable.
base::Result<Settings> LoadSettings(const EnvLookup& lookup);

// Loads the process-wide settings once, at start, before any call is served. A second call
// fails and changes nothing.
base::Error InitSettings(const EnvLookup& lookup = ProcessEnvironment);
// The process-wide settings; the built-in defaults until `InitSettings` succeeded.
const Settings& CurrentSettings();

// Package-wide values read by the handlers.
const std::string& AppGroup();
const std::string& AppGroupVersion();
const std::string& aggregationToggle();
const std::vector<std::string>& allowedLearningHosts();
// The annotation keys of completion records: the start of an attempt (written once, by the
// app) and the host's own time of the last update (only read).
const std::string& AttemptStartedAtAnnotation();
const std::string& UpdatedTimestampAnnotation();

// True only for an "https" URL (scheme compared in lower case) whose host, port removed, is
// exactly one of `allowedLearningHosts`.
bool isAllowedInteractiveLearningHost(std::string_view url);
// The same against a given list of hosts (an instance's own settings).
bool isAllowedInteractiveLearningHost(std::string_view url, const std::vector<std::string>& hosts);

}  // namespace plugin
