// The token-exchange client: trades a caller's token for an access token at the auth
// service, with a cache of minted tokens (kept until shortly before they expire), one exchange
// at a time per cache key however many callers ask, and a short jittered retry on transport
// failures, 429 and 5xx answers. The service credential never appears in an error or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expiring_cache.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/single_flight.h"

namespace keyward::authn {

// Every failed exchange wraps this sentinel: "invalid exchange response".
const base::Error& ErrInvalidExchangeResponse();
// A client built without its credential or endpoint wraps this sentinel: "missing config".
const base::Error& ErrMissingConfig();
// A client built with a credential that cannot be sent as a header (it holds CR, LF or NUL)
// wraps this sentinel: "invalid config". The text never shows the credential.
const base::Error& ErrInvalidConfig();

// An identity to mint for, the alternative to a subject token.
struct Identity {
  std::string type;
  std::string identifier;
  std::vector<std::string> groups;
};

// The JSON body sent to the exchange, members in this order.
struct TokenExchangeRequest {
  std::string namespace_name;          // "namespace"
  std::vector<std::string> audiences;  // "audiences"
  std::string subject_token;           // "subjectToken", left out when empty
  std::optional<Identity> subject;     // "subject", left out when absent
  std::optional<int64_t> expires_in;   // "expiresIn" (seconds), left out when absent
  std::vector<std::string> restricted_delegated_permissions;  // left out when empty
};

// The request as JSON, keys in the order above.
std::string EncodeTokenExchangeRequest(const TokenExchangeRequest& req);

// The cache key of a request: namespace, sorted audiences, the caller (the unverified
// subject token's "sub" and the subjects of its nested actors, innermost first; the whole
// token when it names none), the identity and the sorted restricted permissions.
base::Result<std::string> TokenExchangeCacheKey(const TokenExchangeRequest& req);

struct Config {
  std::string Token;             // the service credential, sent as a bearer token
  std::string TokenExchangeURL;  // the exchange endpoint
};

struct RetryPolicy {
  std::chrono::milliseconds min_delay{250};
  std::chrono::milliseconds max_delay{1000};
  int max_attempts = 3;
};

// The HTTP options of the exchange: 5 s per attempt, connect within 4 s, 15 s TCP
// keep-alive, up to 100 idle connections for 30 s, 1 s for a continue answer. No redirect is
// followed: a POST repeated elsewhere would hand the caller's token and the credential to
// whoever the answer names; a 3xx is an answer like any other refusal.
base::http::ClientOptions TokenExchangeHTTPOptions();

class TokenExchangeClient {
 public:
  struct Options {
    base::http::ClientOptions http = TokenExchangeHTTPOptions();
    RetryPolicy retry;
    const base::Clock* clock = &base::Clock::Real();
    // Waits between attempts; false when `ctx` ended first. Empty: `ctx.SleepFor`.
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> sleep;
    // Tokens are cached until this long before their expiry.
    std::chrono::seconds expiry_margin{15};
    std::chrono::minutes sweep_interval{5};
    size_t max_body_bytes = 1 << 20;
  };

  // Fails with "missing config: missing required token" or "missing config: missing required
  // token exchange url", or with "invalid config: token holds a CR, LF or NUL byte".
  static base::Result<std::unique_ptr<TokenExchangeClient>> New(Config config, Options options);
  static base::Result<std::unique_ptr<TokenExchangeClient>> New(Config config) {
    return New(std::move(config), Options());
  }

  // The access token for `req`: from the cache, from an exchange under way for the same key,
  // or from a new exchange run under `ctx`.
  base::Result<std::string> Exchange(const base::Context& ctx, const TokenExchangeRequest& req);

 private:
  TokenExchangeClient(Config config, Options options);
  // One exchange: the POST with retries and the decoding of the answer.
  base::Result<std::string> Post(const base::Context& ctx, const std::string& body);
  // Caches `token` until `expiry_margin` before its "exp".
  void Store(const std::string& key, const std::string& token);
  std::chrono::nanoseconds NextWait(std::chrono::milliseconds* low,
                                    std::chrono::milliseconds* high);

  base::ExpiringCache<std::string, std::string> cache_;  // thread-safe by itself
  base::SingleFlight<std::string, std::string> flights_;
  const Config config_;
  const base::http::Client http_;
  const Options options_;
};

}  // namespace keyward::authn
