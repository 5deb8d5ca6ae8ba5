/*
 * Turns a caller's ID token into an access token by way of a token-exchange client that is built
 * once, in New, and reused by each Mint.
 */
#include "pkg/plugin/auth/auth.h"

namespace plugin::auth {

base::Result<std::shared_ptr<Exchanger>> Exchanger::New(std::string_view credential,
                                                        std::string_view token_exchange_url) {
  return New(credential, token_exchange_url, keyward::authn::TokenExchangeClient::Options());
}

base::Result<std::shared_ptr<Exchanger>> Exchanger::New(
    std::string_view credential, std::string_view token_exchange_url,
    keyward::authn::TokenExchangeClient::Options options) {
  // Success with a null pointer means minting is not provisioned, so callers must test the pointer
  // as well as ok().
  if (credential.empty()) return std::shared_ptr<Exchanger>();
  auto client = keyward::authn::TokenExchangeClient::New(
      {std::string(credential), std::string(token_exchange_url)}, std::move(options));
  if (!client.ok()) return base::Errorf("building token exchange client: {}", client.error());
  return std::shared_ptr<Exchanger>(new Exchanger(std::move(client).value()));
}

base::Result<std::string> Exchanger::Mint(const base::Context& ctx, std::string_view ns,
                                          std::string_view subject_token) const {
  // Refused before the client is reached, so a call without an ID token costs no exchange request.
  if (subject_token.empty()) {
    return base::Error::New(base::Code::kUnauthenticated,
                            "cannot mint an access token without a caller id token");
  }
  // The lifetime is in seconds: 600 asks for ten minutes.
  return client_->Exchange(ctx, {.namespace_name = std::string(ns),
                                 .audiences = {"norvale"},
                                 .subject_token = std::string(subject_token),
                                 .expires_in = 600});
}

}  // namespace plugin::auth
