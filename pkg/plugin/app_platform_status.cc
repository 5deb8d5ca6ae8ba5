/*
 * Parses a kept failure body and copies out the few members callers compare. A body that is empty,
 * does not parse or has another kind gives nothing; past that point a missing or mistyped member
 * leaves its field at the default instead of failing the whole read.
 */
#include "pkg/plugin/app_platform_status.h"

#include <simdjson.h>

namespace plugin {

namespace {

std::string StringMember(simdjson::dom::element obj, std::string_view key) {
  std::string_view v;
  // The view points into the parser's memory, which ends with the calling function, so the text is
  // copied.
  if (obj[key].get(v) != simdjson::SUCCESS) return "";
  return std::string(v);
}

}  // namespace

std::optional<appPlatformStatus> ReadAppPlatformStatus(std::string_view body) {
  if (body.empty()) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
  std::string_view kind;
  if (doc["kind"].get(kind) != simdjson::SUCCESS || kind != "Status") return std::nullopt;
  appPlatformStatus st;
  st.api_version = StringMember(doc, "apiVersion");
  st.status = StringMember(doc, "status");
  st.reason = StringMember(doc, "reason");
  int64_t code = 0;
  // A number written as 404.0 is a double to simdjson, so the code stays unset.
  if (doc["code"].get(code) == simdjson::SUCCESS) st.code = code;
  simdjson::dom::element details;
  if (doc["details"].get(details) == simdjson::SUCCESS && details.is_object()) {
    // Assigned rather than emplaced: clang does not see the nested type's default constructor
    // through std::optional while its default member initializers belong to the outer struct.
    st.details = appPlatformStatus::Details{};
    appPlatformStatus::Details& d = *st.details;
    d.group = StringMember(details, "group");
    d.kind = StringMember(details, "kind");
    d.name = StringMember(details, "name");
    simdjson::dom::element causes;
    if (details["causes"].get(causes) == simdjson::SUCCESS && !causes.is_null()) {
      simdjson::dom::array list;
      // A value that is not a list counts as a cause: "x" gives true, [] gives false.
      d.has_causes = causes.get(list) != simdjson::SUCCESS || list.size() != 0;
    }
  }
  return st;
}

}  // namespace plugin
