/*
 * Exercises Exchanger at its two stages, construction and minting. The construction test needs no
 * server, since every outcome there is settled before a request goes out. The minting test runs a
 * loopback endpoint whose status the test flips between calls, and goes through mintAccessToken so
 * that the error wrapping around Exchanger::Mint is covered too.
 */
#include "pkg/plugin/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/http_client_testing.h"

namespace plugin::auth {
namespace {

using base::Result;

TEST(ExchangerTest, ProvisioningFromTheCredential) {
  Result<std::shared_ptr<Exchanger>> none = Exchanger::New("", "http://127.0.0.1:1/x");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // Only an empty credential switches minting off; a credential without a URL is a configuration
  // error, not a null exchanger.
  Result<std::shared_ptr<Exchanger>> no_url = Exchanger::New("credential", "");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().Message(),
            "building token exchange client: missing config: missing required token exchange url");
  EXPECT_TRUE(base::Is(no_url.error(), keyward::authn::ErrMissingConfig()));

  // A credential that would add a header to each exchange is unusable, and its text is not
  // repeated in the error that the app logs.
  Result<std::shared_ptr<Exchanger>> injecting =
      Exchanger::New("svc-secret\r\nX-Evil: injected", "http://127.0.0.1:1/x");
  ASSERT_FALSE(injecting.ok());
  EXPECT_EQ(injecting.error().Message(),
            "building token exchange client: invalid config: token holds a CR, LF or NUL byte");
  EXPECT_TRUE(base::Is(injecting.error(), keyward::authn::ErrInvalidConfig()));
}

TEST(ExchangerTest, MintsForTheNamespaceAndWrapsFailures) {
  // The handler runs on the server's own threads, hence the mutex around the body and the atomics
  // for the counter and status.
  std::mutex mu;
  std::string body;  // guarded by mu
  std::atomic<int> hits{0};
  std::atomic<int> status{200};
  base::http::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/sign-access-token", [&](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard<std::mutex> g(mu);
        body = req.body;
      }
      res.status = status.load();
      res.set_content(status == 200 ? R"({"data":{"token":"opaque-access"}})"
                                    : R"({"error":"subject not allowed"})",
                      "application/json");
    });
  });
  Result<std::shared_ptr<Exchanger>> ex =
      Exchanger::New("credential", server.Url("/v1/sign-access-token"));
  ASSERT_TRUE(ex.ok() && *ex != nullptr);

  Result<std::string> token = mintAccessToken(base::Context(), **ex, "stacks-7", "id.token.x");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(*token, "opaque-access");
  {
    std::lock_guard<std::mutex> g(mu);
    // Compared as exact text, so a change in field order or an added field fails here as well.
    EXPECT_EQ(body,
              R"({"namespace":"stacks-7","audiences":["norvale"],"subjectToken":"id.token.x",)"
              R"("expiresIn":600})");
  }

  status = 403;
  // A different subject token from the first call: the client caches, so repeating the first one
  // could be answered without meeting the 403.
  Result<std::string> refused = mintAccessToken(base::Context(), **ex, "stacks-7", "id.token.y");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "mint access token: invalid exchange response: subject not allowed");
  // One error answers to three lookups: the minting sentinel, the client's own sentinel beneath
  // it, and the typed detail.
  EXPECT_TRUE(base::Is(refused.error(), ErrMintAccessToken()));
  EXPECT_TRUE(base::Is(refused.error(), keyward::authn::ErrInvalidExchangeResponse()));
  EXPECT_NE(base::As<tokenExchangeError>(refused.error()), nullptr);

  // Without an ID token nothing is sent.
  int before = hits.load();
  Result<std::string> anonymous = mintAccessToken(base::Context(), **ex, "stacks-7", "");
  EXPECT_EQ(anonymous.error().Message(),
            "mint access token: cannot mint an access token without a caller id token");
  EXPECT_EQ(hits.load(), before);
}

}  // namespace
}  // namespace plugin::auth
