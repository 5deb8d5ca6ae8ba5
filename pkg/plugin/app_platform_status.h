// The resource API's failure object ("kind" "Status") as it stands in a kept upstream body:
// one reader for every caller that tells failures apart by their reason or details.
//
//   if (auto st = ReadAppPlatformStatus(up->body); st && st->reason == "NotFound") { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plugin {

struct appPlatformStatus {
  // Each text is empty when its member is absent or not a string.
  std::string api_version;  // "apiVersion"
  std::string status;       // "Failure", ...
  std::string reason;       // "NotFound", "Conflict", ...
  std::optional<int64_t> code;
  struct Details {
    std::string group;
    std::string kind;
    std::string name;
    // Whether "causes" names any cause (absent, null and [] name none).
    bool has_causes = false;
  };
  std::optional<Details> details;  // when "details" is an object
};

// The status object of `body`, or nullopt when `body` is not a JSON object whose "kind" is
// "Status".
std::optional<appPlatformStatus> ReadAppPlatformStatus(std::string_view body);

}  // namespace plugin
