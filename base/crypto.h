// File: crypto.h
//
// The cryptography the backend needs, over OpenSSL 3's EVP interfaces: SHA-256, base64 and
// base64url, EC P-256 keys from JSON Web Keys, and ES256 (ECDSA P-256 with SHA-256, raw
// 64-byte R||S signatures) verification and, for tests and the host emulator, signing.
//
//   ASSIGN_OR_RETURN(EcPublicKey key, EcPublicKey::FromJwk("EC", "P-256", x_b64url, y_b64url));
//   bool valid = key.VerifyEs256(header_dot_payload, raw_signature);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::crypto {

// Raw 32-byte digest. The digest implementation is fetched once per process.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// The decoders take padded or unpadded text and accept only the canonical spelling: the
// unused low bits of the last character must be zero ("Zg" decodes, "Zh" is refused).
std::string Base64UrlEncode(std::string_view data);  // unpadded
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64StdEncode(std::string_view data, bool pad = true);
Result<std::string> Base64StdDecode(std::string_view text);

class EcPublicKey {
 public:
  // A JWK with "kty" "EC" and "crv" "P-256"; anything else is refused.
  static Result<EcPublicKey> FromJwk(std::string_view kty, std::string_view crv,
                                     std::string_view x_b64url, std::string_view y_b64url);
  // Verifies a raw 64-byte R||S signature over `signing_input`.
  bool VerifyEs256(std::string_view signing_input, std::string_view raw_signature) const;
  bool valid() const { return key_ != nullptr; }

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  friend class EcPrivateKey;
};

class EcPrivateKey {
 public:
  static Result<EcPrivateKey> Generate();
  // A raw 64-byte R||S signature.
  Result<std::string> SignEs256(std::string_view signing_input) const;
  EcPublicKey PublicKey() const;
  // The public half as JWK members (unpadded base64url coordinates).
  std::string JwkX() const;
  std::string JwkY() const;
  // PEM texts, for TLS set-up in tests and the host emulator.
  std::string PrivatePem() const;
  void* raw() const { return key_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

}  // namespace base::crypto
