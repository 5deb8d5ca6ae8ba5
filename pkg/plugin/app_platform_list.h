// The list answers of the host's resource API, and their decoding: each item's name, resource
// version, annotations and raw "spec" and "status", or each item's bytes as they came.
//
//   ASSIGN_OR_RETURN(appPlatformListPage page, DecodeAppPlatformListPage(body));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace plugin {

struct appPlatformListItem {
  std::string name;
  std::string resource_version;
  std::map<std::string, std::string> annotations;
  std::string spec;    // raw JSON, empty when absent
  std::string status;  // raw JSON, empty when absent
};

struct appPlatformListPage {
  std::string continue_token;
  std::vector<appPlatformListItem> items;
};

struct appPlatformRawListPage {
  std::string continue_token;
  std::vector<std::string> items;  // each item's JSON object, byte for byte
};

// Decode a list answer (unknown keys ignored); a malformed answer gives a `base::JsonError`.
// `body` may grow in capacity: the decoder reads it in place with its padding.
base::Result<appPlatformListPage> DecodeAppPlatformListPage(std::string& body);
base::Result<appPlatformRawListPage> DecodeAppPlatformRawListPage(std::string& body);

}  // namespace plugin
