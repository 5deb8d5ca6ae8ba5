/*
 * Generates and hands out the emulated host's signing keys. The two published sets are vectors
 * that only grow: Rotate appends, Current returns the last entry, and LookupIdTokenKey searches
 * both, so tokens signed before a rotation still verify. mu_ guards these sets, while the two
 * fixed keys are const and read without it.
 */
#include "tools/devhost/key_ring.h"

#include <fmt/format.h>

namespace devhost {

base::Result<std::unique_ptr<KeyRing>> KeyRing::Create() {
  ASSIGN_OR_RETURN(SigningKey stack, NewSigningKey("devhost-stack-1"));
  ASSIGN_OR_RETURN(SigningKey auth, NewSigningKey("devhost-auth-1"));
  ASSIGN_OR_RETURN(SigningKey access, NewSigningKey("devhost-access-1"));
  ASSIGN_OR_RETURN(SigningKey unpublished, NewSigningKey("devhost-unpublished-1"));
  return std::unique_ptr<KeyRing>(
      new KeyRing(std::move(stack), std::move(auth), std::move(access), std::move(unpublished)));
}

KeyRing::KeyRing(SigningKey stack, SigningKey auth, SigningKey access, SigningKey unpublished)
    : access_(std::move(access)), unpublished_(std::move(unpublished)) {
  stack_.push_back(std::move(stack));
  auth_.push_back(std::move(auth));
}

const std::vector<SigningKey>& KeyRing::SetOf(KeySet set) const {
  return set == KeySet::kStack ? stack_ : auth_;
}

std::string KeyRing::Jwks(KeySet set) const {
  std::lock_guard<std::mutex> lock(mu_);
  return JwksJson(SetOf(set));
}

// Returns a copy, since a later Rotate may move the vector's storage once the lock is gone.
SigningKey KeyRing::Current(KeySet set) const {
  std::lock_guard<std::mutex> lock(mu_);
  return SetOf(set).back();
}

std::optional<base::crypto::EcPublicKey> KeyRing::LookupIdTokenKey(std::string_view kid) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto* set : {&stack_, &auth_}) {
    for (const SigningKey& k : *set) {
      if (k.kid == kid) return k.key.PublicKey();
    }
  }
  return std::nullopt;
}

std::optional<base::crypto::EcPublicKey> KeyRing::LookupAccessKey(std::string_view kid) const {
  if (kid != access_.kid) return std::nullopt;
  return access_.key.PublicKey();
}

base::Result<std::string> KeyRing::Rotate(KeySet set) {
  // The number comes from one counter for both sets, so rotating the stack and then auth gives
  // devhost-stack-rotated-1 and devhost-auth-rotated-2. The key is made between the two locked
  // sections, so readers aren't held up meanwhile.
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = ++rotations_;
  }
  std::string kid =
      fmt::format("devhost-{}-rotated-{}", set == KeySet::kStack ? "stack" : "auth", n);
  ASSIGN_OR_RETURN(SigningKey key, NewSigningKey(kid));
  std::lock_guard<std::mutex> lock(mu_);
  (set == KeySet::kStack ? stack_ : auth_).push_back(std::move(key));
  return kid;
}

}  // namespace devhost
