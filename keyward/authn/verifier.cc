#include "keyward/authn/verifier.h"

#include "base/crypto.h"

namespace keyward::authn {

using base::Code;
using base::Error;
using base::Result;

Verifier::Verifier(Options options) : options_(std::move(options)) {}

Result<Claims> Verifier::Verify(const base::Context& ctx, std::string_view token) const {
  // Refused before any work: a token is hashed, decoded and looked up only within the bound.
  if (token.size() > kMaxTokenBytes) return ErrMalformedToken();
  std::string digest = base::crypto::Sha256(token);
  const base::SystemTime now = options_.clock->Now();
  if (std::optional<Claims> claims = Remembered(digest)) {
    RETURN_IF_ERROR(CheckTimes(*claims, now, options_.leeway));
    return std::move(*claims);
  }

  ASSIGN_OR_RETURN(Jws jws, ParseJws(token));
  if (!jws.header.typ || *jws.header.typ != options_.expected_type) {
    static const Error e =
        base::Errorf(Code::kUnauthenticated, "{}: invalid token type", ErrInvalidToken());
    return e;
  }
  // A key id no source could sensibly publish is refused like a missing one, before any lookup.
  if (jws.header.kid.empty() || jws.header.kid.size() > kMaxKeyIdBytes) {
    return ErrUnrecognizedSigningKey();
  }
  if (!options_.keys) return Error::New(Code::kInternal, "verifier has no key retriever");
  ASSIGN_OR_RETURN(base::crypto::EcPublicKey key, options_.keys->Get(ctx, jws.header.kid));
  RETURN_IF_ERROR(VerifySignature(jws, key));
  ASSIGN_OR_RETURN(Claims claims, DecodeClaims(jws.payload));
  // Remembered before the time checks: a token that is not valid yet is still genuine.
  Remember(std::move(digest), claims);
  RETURN_IF_ERROR(CheckTimes(claims, options_.clock->Now(), options_.leeway));
  return claims;
}

std::optional<Claims> Verifier::Remembered(const std::string& digest) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = verified_.find(digest);
  if (it == verified_.end()) return std::nullopt;
  return it->second;
}

void Verifier::Remember(std::string digest, const Claims& claims) const {
  if (options_.cache_capacity == 0) return;
  const base::SystemTime now = options_.clock->Now();
  std::lock_guard<std::mutex> g(mu_);
  if (verified_.size() >= options_.cache_capacity) {
    // Full: drop tokens that expired past the leeway (at most one scan a second), then, if
    // that freed nothing, an arbitrary entry.
    if (now - last_prune_ >= std::chrono::seconds(1)) {
      last_prune_ = now;
      std::erase_if(verified_, [&](const auto& kv) {
        return kv.second.expiry && FromUnixSeconds(*kv.second.expiry) < now - options_.leeway;
      });
    }
    if (verified_.size() >= options_.cache_capacity) verified_.erase(verified_.begin());
  }
  verified_.insert_or_assign(std::move(digest), claims);
}

}  // namespace keyward::authn
