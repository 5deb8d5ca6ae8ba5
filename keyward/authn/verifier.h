// Verification of ES256-signed JWTs against keys from a `KeyRetriever`, with a bounded memory
// of tokens whose header and signature already checked out: a repeated token costs a digest
// and a lookup instead of an ECDSA verification, and its time claims are checked again at
// every use, so the answer is the one a full verification would give.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "keyward/authn/jwt.h"
#include "keyward/authn/key_retriever.h"

namespace keyward::authn {

class Verifier {
 public:
  struct Options {
    // The "typ" header every token must carry, compared exactly.
    std::string expected_type = "jwt";
    std::shared_ptr<KeyRetriever> keys;
    const base::Clock* clock = &base::Clock::Real();
    std::chrono::seconds leeway{60};
    // Tokens remembered after their signature checked out.
    size_t cache_capacity = 10000;
  };
  explicit Verifier(Options options);

  // Checks, in order: a compact JWS of at most kMaxTokenBytes with "alg" "ES256" ("invalid
  // token: failed to parse as jwt token"), "typ" ("invalid token: invalid token type"), a "kid"
  // of at most kMaxKeyIdBytes ("invalid token: unrecognized signing key"), the key lookup (its
  // error unchanged), the signature and the claims, then the time claims (CheckTimes). Every
  // refusal of the token itself wraps ErrInvalidToken().
  base::Result<Claims> Verify(const base::Context& ctx, std::string_view token) const;

 private:
  std::optional<Claims> Remembered(const std::string& digest) const;
  void Remember(std::string digest, const Claims& claims) const;

  const Options options_;
  mutable std::mutex mu_;
  // SHA-256 of the whole token → its decoded claims.
  mutable std::unordered_map<std::string, Claims> verified_;  // guarded by mu_
  mutable base::SystemTime last_prune_;                       // guarded by mu_
};

}  // namespace keyward::authn
