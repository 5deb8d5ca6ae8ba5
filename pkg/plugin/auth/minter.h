// The minting interface that the resource client depends on, and the typed failure of a mint.
// Every mint of the resource client goes through `mintAccessToken`, so any failure reaches
// the diagnostics as a `tokenExchangeError` that also unwraps to the "mint access token"
// sentinel and to its cause.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace plugin::auth {

// Mints an on-behalf-of access token for the caller's ID token in a namespace.
class accessTokenMinter {
 public:
  virtual ~accessTokenMinter() = default;
  virtual base::Result<std::string> Mint(const base::Context& ctx, std::string_view ns,
                                         std::string_view id_token) const = 0;
};

// The sentinel "mint access token".
const base::Error& ErrMintAccessToken();

// Detail of a failed mint: `err` is the minter's own error.
struct tokenExchangeError final : base::ErrorDetail {
  explicit tokenExchangeError(base::Error e) : err(std::move(e)) {}
  base::Error err;
};

// "mint access token: <err>", unwrapping to the sentinel and to `err`.
base::Error TokenExchangeError(const base::Error& err);

// Calls `minter.Mint` and wraps any failure in a `tokenExchangeError`.
base::Result<std::string> mintAccessToken(const base::Context& ctx, const accessTokenMinter& minter,
                                          std::string_view ns, std::string_view id_token);

}  // namespace plugin::auth
