/*
 * Header names are matched here by their canonical form, for two map shapes: the name-to-values
 * map of a resource call, and the string map where a header is one of three plain names or a key
 * prefixed "http_". Stored keys keep the spelling they were given, so lookups and deletions walk
 * the map and canonicalise keys as they go. One header can therefore sit under several spellings:
 * readers then follow map order, and a deletion removes one entry per call.
 */
#include "sdk/backend/records.h"

#include <array>

namespace sdk::backend {

const std::shared_ptr<const config::NorvaleCfg>& EmptyNorvaleConfig() {
  // Never destroyed: records may be copied from static destructors.
  static const auto* empty =
      new std::shared_ptr<const config::NorvaleCfg>(std::make_shared<const config::NorvaleCfg>());
  return *empty;
}

namespace {

// Header token characters: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 128> kTokenChars = [] {
  // Computed at compile time, so names can be canonicalised even while other statics are being
  // constructed or destroyed.
  std::array<bool, 128> t{};
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The size check must come first: byte 0xC3 is 195, past the end of the 128 entries.
  return u < kTokenChars.size() && kTokenChars[u];
}

constexpr std::string_view kHTTPHeaderPrefix = "http_";

// The HTTP header a string-map key stands for, in canonical form; empty when the key is not a
// header.
std::string StringMapKeyHeader(const std::string& key) {
  // The prefix is matched with case, so "http_accept" gives "Accept", while "HTTP_Upper" falls
  // through to the three plain names and gives the empty string.
  if (key.starts_with(kHTTPHeaderPrefix)) {
    return CanonicalHeaderKey(std::string_view(key).substr(kHTTPHeaderPrefix.size()));
  }
  std::string canonical = CanonicalHeaderKey(key);
  if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
    return canonical;
  }
  return std::string();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // One non-token character leaves the whole name untouched, so such names match only when
    // spelled identically.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a hyphen starts a new word. In "1a-2B" the digits use up the upper-case positions,
    // which gives "1a-2b".
    upper = c == '-';
  }
  return out;
}

void CallResourceRequest::SetHTTPHeader(const std::string& name, const std::string& value) {
  headers[name] = std::vector<std::string>{value};
}

void CallResourceRequest::DeleteHTTPHeader(const std::string& name) {
  const std::string want = CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == want) {
      headers.erase(it);
      // The erased iterator is invalid now, so the loop must not advance it.
      return;
    }
  }
}

Headers CallResourceRequest::GetHTTPHeaders() const {
  Headers out;
  for (const auto& [name, values] : headers) {
    // Indexing creates the entry even when the list is empty, so a header without values still
    // appears in the result.
    std::vector<std::string>& dst = out[CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(const std::string& name) const {
  // The first value that GetHTTPHeaders would file under the canonical name, without building
  // the whole set.
  const std::string want = CanonicalHeaderKey(name);
  for (const auto& [key, values] : headers) {
    if (!values.empty() && CanonicalHeaderKey(key) == want) return values.front();
  }
  return std::string();
}

std::string HealthStatusText(HealthStatus s) {
  switch (s) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  return std::to_string(static_cast<int>(s));
}

Headers StringMapHTTPHeaders(const std::map<std::string, std::string>& m) {
  Headers out;
  for (const auto& [key, value] : m) {
    std::string name = StringMapKeyHeader(key);
    // "http_" alone names no header.
    if (name.empty()) continue;
    out[name].push_back(value);
  }
  return out;
}

void SetStringMapHTTPHeader(std::map<std::string, std::string>& m, const std::string& name,
                            const std::string& value) {
  m[std::string(kHTTPHeaderPrefix) + name] = value;
}

void DeleteStringMapHTTPHeader(std::map<std::string, std::string>& m, const std::string& name) {
  const std::string plain = CanonicalHeaderKey(name);
  // The prefix is canonicalised along with the name: "x-custom" becomes "Http_x-Custom", which is
  // also what the stored key "http_X-Custom" becomes.
  const std::string prefixed = CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + name);
  for (auto it = m.begin(); it != m.end(); ++it) {
    std::string canonical = CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      m.erase(it);
      return;
    }
  }
}

std::string GetStringMapHTTPHeader(const std::map<std::string, std::string>& m,
                                   const std::string& name) {
  const std::string want = CanonicalHeaderKey(name);
  for (const auto& [key, value] : m) {
    // Without the empty check, an empty name would equal the empty result for a key such as "Foo"
    // and return that key's value.
    if (!want.empty() && StringMapKeyHeader(key) == want) return value;
  }
  return std::string();
}

std::vector<std::string> IncomingMetadata::Get(std::string_view key) const {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> out;
  // Only the argument is lowered, so entries must already have lower-case keys. Equal keys in a
  // multimap keep their insertion order.
  auto [first, last] = entries.equal_range(lower);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

}  // namespace sdk::backend
