/*
 * A minted token passes through unchanged, while a failure comes back as one error whose causes
 * are the shared sentinel and the minter's own error.
 */
#include "pkg/plugin/auth/minter.h"

#include <memory>

namespace plugin::auth {

const base::Error& ErrMintAccessToken() {
  static const base::Error e = base::Error::Sentinel("mint access token");
  return e;
}

base::Error TokenExchangeError(const base::Error& err) {
  // The top-level code is kUnknown whatever code `err` carries, so its own code has to be read
  // from the cause.
  return base::Error::WithCauses(
      base::Code::kUnknown, ErrMintAccessToken().Message() + ": " + err.Message(),
      {ErrMintAccessToken(), err}, std::make_shared<tokenExchangeError>(err));
}

base::Result<std::string> mintAccessToken(const base::Context& ctx, const accessTokenMinter& minter,
                                          std::string_view ns, std::string_view id_token) {
  base::Result<std::string> token = minter.Mint(ctx, ns, id_token);
  if (!token.ok()) return TokenExchangeError(token.error());
  return token;
}

}  // namespace plugin::auth
