// The list answers of the host's resource API, and their decoding: each item's name, resource
// version, annotations and raw "spec" and "status", or each item's bytes as they came.
//
//   ASSIGN_OR_RETURN(appPlatformListPage page, DecodeAppPlatformListPage(body));
#pragma once

#include <map>
#include <string>
#include <string_view>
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

// A quick look at a list answer's continue token, for a reader that starts the next page
// before this one is decoded: the "continue" of the top-level "metadata" when that object comes
// before "items" (as the host writes it) and holds the token as a plain string. Empty when the
// look cannot tell, which includes a last page. It reads at most the first 64 KiB and checks
// nothing beyond the members it passes: the token is a guess, to be compared with the decoded
// one, which alone decides.
std::string_view PeekListContinueToken(std::string_view body);

}  // namespace plugin
