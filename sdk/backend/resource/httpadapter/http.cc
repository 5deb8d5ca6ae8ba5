/*
 * Reads and edits header maps and query values by name. The free functions canonicalise the name
 * and make one direct map access, so they see only entries filed in canonical form. Request
 * lookups also scan for other spellings, since request names stay as sent. Single-value readers
 * return the empty text for a missing name and for an empty list alike.
 */
#include "sdk/backend/resource/httpadapter/http.h"

#include <utility>

namespace sdk::httpadapter {

void SetHeader(Headers& h, std::string_view name, std::string value) {
  h[backend::CanonicalHeaderKey(name)] = {std::move(value)};
}

void AddHeader(Headers& h, std::string_view name, std::string value) {
  h[backend::CanonicalHeaderKey(name)].push_back(std::move(value));
}

void DelHeader(Headers& h, std::string_view name) { h.erase(backend::CanonicalHeaderKey(name)); }

std::string GetHeader(const Headers& h, std::string_view name) {
  auto it = h.find(backend::CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Request::HeaderValue(std::string_view name) const {
  // An empty list under the canonical name does not end the search; another spelling can still
  // supply the value.
  std::vector<std::string> values = HeaderValues(name);
  return values.empty() ? "" : values.front();
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  const std::string canonical = backend::CanonicalHeaderKey(name);
  std::vector<std::string> out;
  // The entry filed under the canonical name first, then entries sent in another case.
  if (auto it = headers.find(canonical); it != headers.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  for (const auto& [key, values] : headers) {
    // Skipping the canonical key keeps its values from being added twice.
    if (key != canonical && backend::CanonicalHeaderKey(key) == canonical) {
      out.insert(out.end(), values.begin(), values.end());
    }
  }
  return out;
}

std::string Request::QueryValue(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace sdk::httpadapter
