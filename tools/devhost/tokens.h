// Signed JSON Web Tokens for the host emulator: ES256 signing keys and their key sets, tokens
// minted with them (also deliberately malformed ones for tests), and the verification the fake
// auth service and the fake resource API apply to the tokens they receive.
//
//   ASSIGN_OR_RETURN(SigningKey key, NewSigningKey("stack-1"));
//   ASSIGN_OR_RETURN(std::string jwt, SignJwt(key, claims));                  // good token
//   ASSIGN_OR_RETURN(std::string bad, SignJwt(key, claims, {.alg = "HS256"})); // bogus signature
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json_tree.h"
#include "base/result.h"

namespace devhost {

struct SigningKey {
  std::string kid;
  base::crypto::EcPrivateKey key;
};

base::Result<SigningKey> NewSigningKey(std::string kid);

// The public JSON Web Key of `key`: {"kty":"EC","crv":"P-256","kid":...,"use":"sig",
// "alg":"ES256","x":...,"y":...}.
base::Json PublicJwk(const SigningKey& key);
// {"keys":[...]} with the public halves of `keys`.
std::string JwksJson(const std::vector<SigningKey>& keys);

// Header choices of a minted token. The defaults give a valid ES256 token.
struct JwtOptions {
  // Another label ("RS256", "HS256", "none") gets random bytes in place of a signature.
  std::string alg = "ES256";
  // Absent: no "typ" member.
  std::optional<std::string> typ = "jwt";
  // Absent: the signing key's id. Empty: no "kid" member.
  std::optional<std::string> kid;
};

// header.payload.signature with the claims as given.
base::Result<std::string> SignJwt(const SigningKey& key, const base::Json& claims,
                                  const JwtOptions& opts = {});

struct VerifiedJwt {
  base::Json header;
  base::Json claims;
};

// The public key for a key id, or null when the id is unknown.
using KeyLookup = std::function<std::optional<base::crypto::EcPublicKey>(std::string_view kid)>;

// Checks a compact ES256 token: "alg" "ES256", "typ" (when present) exactly "jwt", a "kid" that
// `lookup` knows, the signature, and the time claims at `now` with `leeway` ("exp" required and
// not passed, "nbf" reached, "iat" not in the future). Errors say which check failed; they never
// contain the token.
base::Result<VerifiedJwt> VerifyJwt(std::string_view token, const KeyLookup& lookup,
                                    base::SystemTime now, std::chrono::seconds leeway);

// The claims of a token, read without any check (for tests that inspect minted tokens).
base::Result<base::Json> DecodeJwtClaims(std::string_view token);

// Seconds since the epoch.
int64_t UnixSeconds(base::SystemTime t);

}  // namespace devhost
