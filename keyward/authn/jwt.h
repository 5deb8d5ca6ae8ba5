// Compact JSON Web Signatures restricted to ES256, and the JWT claims the backend reads.
// Parsing never checks a signature; `VerifySignature` does, with a key found by the header's
// "kid". Errors never contain the token or its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/result.h"

namespace keyward::authn {

// The longest token a verifier reads. ID tokens of the stack are ES256 JWTs of well under 2 KiB
// (a short header, a 64-byte signature and a dozen claims); 8 KiB leaves room for long group
// lists and is the header-field size common HTTP servers accept by default. A longer token is
// refused before it is hashed, decoded or looked up, so no token costs more than that.
inline constexpr size_t kMaxTokenBytes = size_t{8} * 1024;
// The longest "kid" looked up. Key ids are short names or digests (a SHA-256 in hex is 64
// bytes); a longer one is refused before any key lookup, so it never reaches a key cache.
inline constexpr size_t kMaxKeyIdBytes = 256;

// Every token refusal wraps this sentinel: "invalid token".
const base::Error& ErrInvalidToken();
// "invalid token: failed to parse as jwt token": not a compact ES256 JWS, or longer than
// kMaxTokenBytes.
const base::Error& ErrMalformedToken();
// "invalid token: unrecognized signing key": the token names no key, or no source knows it.
const base::Error& ErrUnrecognizedSigningKey();

struct JwsHeader {
  std::string alg;
  std::optional<std::string> typ;  // only when "typ" is a JSON string
  std::string kid;                 // empty when absent or not a string
};

// A compact JWS split and decoded. `signing_input` views the token passed to `ParseJws`.
struct Jws {
  std::string_view signing_input;  // "<header>.<payload>" as sent
  JwsHeader header;
  std::string payload;    // decoded bytes
  std::string signature;  // decoded bytes (64 for a well-formed ES256 signature)
};

// Splits and decodes `token`; the header must name "alg" "ES256" and no "crit" extension.
// Failure: "invalid token: failed to parse as jwt token" (wrapping ErrInvalidToken).
base::Result<Jws> ParseJws(std::string_view token);

// Checks the ES256 signature of `jws` with `key`. Failure: "invalid token: invalid signature".
base::Error VerifySignature(const Jws& jws, const base::crypto::EcPublicKey& key);

// The claims the backend reads. Times are seconds since 1970.
struct Claims {
  std::string subject;                // "sub"
  std::optional<int64_t> expiry;      // "exp"
  std::optional<int64_t> not_before;  // "nbf"
  std::optional<int64_t> issued_at;   // "iat"
  std::string ns;                     // "namespace"
  std::string username;               // "username"
  std::string name;                   // "name"
  // "sub" of each nested actor of "act", outermost first.
  std::vector<std::string> actor_subjects;
};

// Decodes a claims object. A registered claim of the wrong type fails:
// "invalid token: failed to decode claims".
base::Result<Claims> DecodeClaims(std::string_view json);

// The time `unix` seconds after 1970, saturated a day inside the clock's range, so that adding
// or subtracting a leeway or margin of up to a day to the result cannot overflow.
base::SystemTime FromUnixSeconds(int64_t unix);

// Checks "exp" (not passed), "nbf" (reached) and "iat" (not in the future) at `now`, each
// with `leeway`; absent claims pass. Failures wrap ErrInvalidToken: "expired token",
// "token not valid yet", "token issued in the future".
base::Error CheckTimes(const Claims& claims, base::SystemTime now, std::chrono::seconds leeway);

// The claims of an ES256 token read without checking its signature: for cache keys and
// expiry bookkeeping of tokens that were checked elsewhere, never for trust decisions.
base::Result<Claims> UnverifiedClaims(std::string_view token);

}  // namespace keyward::authn
