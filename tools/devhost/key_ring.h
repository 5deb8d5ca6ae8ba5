// The signing keys of the emulated host: the stack's key set (published under the app URL),
// the auth service's key set (published at its "/v1/keys"), the auth service's private key for
// access tokens (published nowhere: only the fake resource API checks those), and a key that
// no source publishes, for tokens that must fail to verify.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "tools/devhost/tokens.h"

namespace devhost {

enum class KeySet { kStack, kAuth };

class KeyRing {
 public:
  static base::Result<std::unique_ptr<KeyRing>> Create();

  // {"keys":[...]} of one published set.
  std::string Jwks(KeySet set) const;
  // The newest key of a published set.
  SigningKey Current(KeySet set) const;
  const SigningKey& access_key() const { return access_; }
  const SigningKey& unpublished_key() const { return unpublished_; }

  // A key of either published set, as an ID-token verifier would find it.
  std::optional<base::crypto::EcPublicKey> LookupIdTokenKey(std::string_view kid) const;
  std::optional<base::crypto::EcPublicKey> LookupAccessKey(std::string_view kid) const;

  // Adds a fresh key to a set, which then signs new tokens; returns its key id.
  base::Result<std::string> Rotate(KeySet set);

 private:
  KeyRing(SigningKey stack, SigningKey auth, SigningKey access, SigningKey unpublished);
  const std::vector<SigningKey>& SetOf(KeySet set) const;  // requires mu_

  const SigningKey access_;
  const SigningKey unpublished_;
  mutable std::mutex mu_;
  std::vector<SigningKey> stack_;  // guarded by mu_
  std::vector<SigningKey> auth_;   // guarded by mu_
  int rotations_ = 0;              // guarded by mu_
};

}  // namespace devhost
