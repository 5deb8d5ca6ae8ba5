// The `IDTokenVerifier`: checks a caller's ID token (ES256 only, "typ" "jwt", a known "kid",
// the time claims with 60 s leeway, a required "exp") against the signing keys that the stack
// and the auth service publish, and binds it to the stack's namespace byte for byte.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "keyward/authn/verifier.h"

namespace plugin::auth {

// A token issued for another namespace than the stack's.
struct NamespaceMismatchError final : base::ErrorDetail {
  NamespaceMismatchError(std::string want, std::string got)
      : Want(std::move(want)), Got(std::move(got)) {}
  std::string Want;  // the stack's namespace
  std::string Got;   // the token's
};

// The HTTP options of each key-set source: 5 s in all, at most 10 redirects, each on the
// scheme and host of the first request.
base::http::ClientOptions SigningKeysHTTPOptions();

class IDTokenVerifier {
 public:
  struct Options {
    const base::Clock* clock = &base::Clock::Real();
  };
  explicit IDTokenVerifier(keyward::authn::Verifier::Options options)
      : verifier_(std::move(options)) {}

  // The token's subject. The work runs detached from the caller's cancellation, under its own
  // 5 s deadline. Failures: "no namespace to bind the id token to", the verifier's errors
  // ("invalid token: ..."; a SigningKeysError when no source gives the key), "id token has no
  // exp claim", or a NamespaceMismatchError.
  base::Result<std::string> Verify(const base::Context& ctx, std::string_view token,
                                   std::string_view ns) const;

 private:
  keyward::authn::Verifier verifier_;  // thread-safe by itself
};

// A verifier whose sources are "stack" (the app URL joined with "/api/signing-keys/keys") and
// "auth-api" (`auth_keys_url`), each left out when its URL is empty.
base::Result<std::shared_ptr<IDTokenVerifier>> NewIDTokenVerifier(
    std::string_view auth_keys_url, std::string_view app_url,
    IDTokenVerifier::Options options = IDTokenVerifier::Options());

}  // namespace plugin::auth
