// Test support: compact JWS texts with chosen headers, claims and signatures, and JSON Web
// Key Sets for loopback key servers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace keyward::authn::testing {

inline std::string Compact(std::string_view header_json, std::string_view payload_json,
                           std::string_view signature) {
  return base::crypto::Base64UrlEncode(header_json) + "." +
         base::crypto::Base64UrlEncode(payload_json) + "." +
         base::crypto::Base64UrlEncode(signature);
}

// header.payload signed with ES256 by `key`, whatever the header says.
inline std::string SignedToken(const base::crypto::EcPrivateKey& key, std::string_view header_json,
                               std::string_view payload_json) {
  std::string input = base::crypto::Base64UrlEncode(header_json) + "." +
                      base::crypto::Base64UrlEncode(payload_json);
  return input + "." + base::crypto::Base64UrlEncode(key.SignEs256(input).value_or(""));
}

inline std::string EcJwk(std::string_view kid, const base::crypto::EcPrivateKey& key) {
  return std::string(R"({"kty":"EC","crv":"P-256","use":"sig","alg":"ES256","kid":")") +
         std::string(kid) + R"(","x":")" + key.JwkX() + R"(","y":")" + key.JwkY() + R"("})";
}

// {"keys":[...]} of already encoded JWKs.
inline std::string KeySet(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < jwks.size(); ++i) {
    if (i) out += ",";
    out += jwks[i];
  }
  return out + "]}";
}

}  // namespace keyward::authn::testing
