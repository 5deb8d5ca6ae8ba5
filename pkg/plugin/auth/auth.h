// The on-behalf-of `Exchanger`: trades a caller's verified ID token for a short-lived access
// token to the host's resource API, through the token-exchange client and its cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "keyward/authn/token_exchange.h"
#include "pkg/plugin/auth/minter.h"

namespace plugin::auth {

class Exchanger final : public accessTokenMinter {
 public:
  // No exchanger and no error for an empty credential: minting is not provisioned. Otherwise
  // the client, or "building token exchange client: <cause>".
  static base::Result<std::shared_ptr<Exchanger>> New(std::string_view credential,
                                                      std::string_view token_exchange_url);
  static base::Result<std::shared_ptr<Exchanger>> New(
      std::string_view credential, std::string_view token_exchange_url,
      keyward::authn::TokenExchangeClient::Options options);

  // An access token for the caller of `subject_token` in namespace `ns`, valid for about ten
  // minutes. Fails at once without a subject token.
  base::Result<std::string> Mint(const base::Context& ctx, std::string_view ns,
                                 std::string_view subject_token) const override;

 private:
  explicit Exchanger(std::unique_ptr<keyward::authn::TokenExchangeClient> client)
      : client_(std::move(client)) {}
  std::unique_ptr<keyward::authn::TokenExchangeClient> client_;  // thread-safe by itself
};

}  // namespace plugin::auth
