// The fake of the host's auth service: "/v1/sign-access-token" exchanges a caller's ID token for
// an ES256 on-behalf-of access token when the request carries the service credential as its
// bearer token, and "/v1/keys" publishes the auth service's signing-key set. The access tokens
// it mints are the only ones the fake resource API accepts, each for its own namespace.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "tools/devhost/fake_server.h"
#include "tools/devhost/key_ring.h"

namespace devhost {

class AuthServer final : public FakeServer {
 public:
  struct Options {
    // The bearer credential an exchange must carry (the app's "accessToken" setting).
    std::string credential;
    // Leeway on the time claims of subject tokens.
    std::chrono::seconds leeway{60};
    // Lifetime of minted access tokens; absent: the request's "expiresIn", else 600 s.
    std::optional<std::chrono::seconds> access_token_lifetime;
  };

  AuthServer(const KeyRing& keys, const base::Clock& clock, Options opts);
  ~AuthServer() override;

  base::Error Start(int port = 0);

  // Empty when `token` is an unexpired access token minted here for namespace `ns`.
  base::Error CheckAccessToken(std::string_view token, std::string_view ns) const;

  // Changes the lifetime of the access tokens minted from now on.
  void SetAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime);

 protected:
  void Serve(const httplib::Request& req, httplib::Response& res) override;

 private:
  void Exchange(const httplib::Request& req, httplib::Response& res);

  const KeyRing& keys_;
  const base::Clock& clock_;
  const Options opts_;
  mutable std::mutex mu_;
  std::optional<std::chrono::seconds> lifetime_;  // guarded by mu_
};

}  // namespace devhost
