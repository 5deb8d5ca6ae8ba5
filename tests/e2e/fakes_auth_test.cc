// The fake auth service and the key sets behave like the host's where the backend relies on it:
// the token exchange checks the service credential and the subject token, minted access tokens
// carry "exp" and the namespace, and the published key sets verify the tokens minted with them.
#include <httplib.h>

#include "base/crypto.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using base::Json;
using base::ParseJson;
using devhost::IdTokenOptions;
using devhost::IdTokenSigner;

// Exercises the fake auth service over HTTP with ID tokens minted in the test process. One test
// posts them to the token exchange and checks which are turned into access tokens; the other
// downloads the published key sets and verifies signatures on its own side. Mint() feeds both,
// ExchangeBody() wraps a token for the exchange, and FetchKeys() and Verifies() work as a pair
// joined by key id. Mint's options choose the signer, lifetime and header fields, so a refused
// case can be a valid request with one part changed.
class FakeAuthTest : public UpstreamsTest {
 protected:
  // A failed mint is recorded as a test failure and gives "", which ExchangeBody() then treats as
  // no subject token.
  std::string Mint(const IdTokenOptions& opts = {}) {
    auto token = up().MintIdToken(*up().User("admin"), opts);
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : "";
  }
  // The two empty arguments act differently: an empty token leaves "subjectToken" out, while an
  // empty `ns` is still sent as "namespace":"". The 600 seconds asked for here return in the "exp"
  // check of the exchange test.
  std::string ExchangeBody(std::string_view subject_token, std::string_view ns = "default") {
    Json body = Json::Object({{"namespace", Json::String(std::string(ns))},
                              {"audiences", Json::Array({Json::String("norvale")})},
                              {"expiresIn", Json::Int(600)}});
    if (!subject_token.empty()) body.Set("subjectToken", Json::String(std::string(subject_token)));
    return body.Encode();
  }
  // The keys of a key set served at `base` + `path`, by key id.
  std::map<std::string, base::crypto::EcPublicKey> FetchKeys(const std::string& base,
                                                             const std::string& path) {
    std::map<std::string, base::crypto::EcPublicKey> out;
    httplib::Client client(base);
    auto res = client.Get(path);
    // ASSERT macros need a function returning void, so this helper records the failure and hands
    // back an empty map when there is no answer.
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return out;
    auto jwks = ParseJson(res->body);
    EXPECT_TRUE(jwks.ok());
    for (const Json& k : jwks->Find("keys")->items()) {
      auto key = base::crypto::EcPublicKey::FromJwk(k.StringAt("kty"), k.StringAt("crv"),
                                                    k.StringAt("x"), k.StringAt("y"));
      EXPECT_TRUE(key.ok()) << k.Encode();
      // emplace keeps the first key for a repeated id, so the map sizes checked later count
      // distinct ids.
      if (key.ok()) out.emplace(k.StringAt("kid"), *key);
    }
    return out;
  }
  // A token has the form "h.p.s": the key id comes from h, and the signature s covers the text
  // "h.p", dot included. That is why the first dot ends the header and the last one ends the
  // signed text. An id missing from the set gives false without any signature check.
  static bool Verifies(const std::map<std::string, base::crypto::EcPublicKey>& keys,
                       const std::string& token) {
    auto header = ParseJson(*base::crypto::Base64UrlDecode(token.substr(0, token.find('.'))));
    auto it = keys.find(header->StringAt("kid"));
    if (it == keys.end()) return false;
    size_t last_dot = token.rfind('.');
    auto signature = base::crypto::Base64UrlDecode(token.substr(last_dot + 1));
    return signature.ok() && it->second.VerifyEs256(token.substr(0, last_dot), *signature);
  }
};

TEST_F(FakeAuthTest, ExchangeChecksTheCredentialAndTheSubjectToken) {
  const std::string bearer = "Bearer " + up().credential();
  struct Case {
    const char* name;
    std::string authorization;
    std::string body;
    int status;
  };
  // The statuses separate the causes: 400 for a body that is not JSON or lacks a part, 403 for a
  // token of another namespace, 401 for a refused credential or token. The expiry cases bracket
  // the leeway: 30 seconds past is accepted and 90 is not. Each body, token included, is made
  // while the table is built, before the first request goes out.
  const Case cases[] = {
      {"valid", bearer, ExchangeBody(Mint()), 200},
      {"signed by the auth service's key", bearer,
       ExchangeBody(Mint({.signer = IdTokenSigner::kAuth})), 200},
      {"expired within the leeway", bearer,
       ExchangeBody(Mint({.expires_in = std::chrono::seconds(-30)})), 200},
      {"no credential", "", ExchangeBody(Mint()), 401},
      {"wrong credential", "Bearer devhost-0000", ExchangeBody(Mint()), 401},
      {"credential under another scheme", "Basic " + up().credential(), ExchangeBody(Mint()), 401},
      {"body not JSON", bearer, "{", 400},
      {"no namespace", bearer, ExchangeBody(Mint(), ""), 400},
      {"no subject token", bearer, ExchangeBody(""), 400},
      {"subject token of another namespace", bearer, ExchangeBody(Mint({.namespace_ = "other"})),
       403},
      {"key no source publishes", bearer,
       ExchangeBody(Mint({.signer = IdTokenSigner::kUnpublished})), 401},
      {"expired past the leeway", bearer,
       ExchangeBody(Mint({.expires_in = std::chrono::seconds(-90)})), 401},
      {"HS256 label", bearer, ExchangeBody(Mint({.jwt = {.alg = "HS256"}})), 401},
      {"RS256 label", bearer, ExchangeBody(Mint({.jwt = {.alg = "RS256"}})), 401},
      {"typ JWT", bearer, ExchangeBody(Mint({.jwt = {.typ = "JWT"}})), 401},
      {"no kid", bearer, ExchangeBody(Mint({.jwt = {.kid = ""}})), 401},
      {"no exp", bearer, ExchangeBody(Mint({.omit_exp = true})), 401},
  };
  httplib::Client client(up().auth().base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // An empty value means the header is not sent at all, rather than sent empty.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto res = client.Post("/v1/sign-access-token", headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Checked for refusals as well as successes: no answer may echo the service credential.
    EXPECT_EQ(res->body.find(up().credential()), std::string::npos);
    auto answer = ParseJson(res->body);
    ASSERT_TRUE(answer.ok());
    if (c.status == 200) {
      std::string token = answer->Find("data")->StringAt("token");
      auto claims = devhost::DecodeJwtClaims(token);
      ASSERT_TRUE(claims.ok());
      EXPECT_EQ(claims->StringAt("namespace"), "default");
      EXPECT_EQ(claims->StringAt("sub"), "user:1");
      // The requested 600 seconds are added to a fixed start time, not to the real clock:
      // 1933135628 + 600 = 1933136228.
      EXPECT_EQ(claims->Find("exp")->text(), std::to_string(1933135628 + 600));
      EXPECT_TRUE(up().auth().CheckAccessToken(token, "default").ok());
      // The same token passes for "default" on the line before, so the namespace alone causes this
      // refusal.
      EXPECT_FALSE(up().auth().CheckAccessToken(token, "other").ok());
    } else {
      EXPECT_FALSE(answer->StringAt("error").empty());
    }
  }
}

TEST_F(FakeAuthTest, PublishedKeySetsVerifyTheTokensMintedWithThem) {
  auto stack = FetchKeys(up().app_url(), "/api/signing-keys/keys");
  auto auth = FetchKeys(up().auth().base_url(), "/v1/keys");
  ASSERT_EQ(stack.size(), 1u);
  ASSERT_EQ(auth.size(), 1u);

  // Signed before the rotation further down and used again after it, so this token must outlive
  // the change of key.
  std::string stack_signed = Mint();
  std::string auth_signed = Mint({.signer = IdTokenSigner::kAuth});
  std::string unpublished = Mint({.signer = IdTokenSigner::kUnpublished});
  EXPECT_TRUE(Verifies(stack, stack_signed));
  EXPECT_FALSE(Verifies(auth, stack_signed));
  EXPECT_TRUE(Verifies(auth, auth_signed));
  // The unpublished signer must fail against both sets, or the 401 for it in the exchange test
  // would have another cause.
  EXPECT_FALSE(Verifies(stack, unpublished));
  EXPECT_FALSE(Verifies(auth, unpublished));

  // A rotated-in key is served next to the old one and signs new tokens.
  auto kid = up().keys().Rotate(devhost::KeySet::kStack);
  ASSERT_TRUE(kid.ok());
  // Fetched again because the map is a copy taken before the rotation.
  stack = FetchKeys(up().app_url(), "/api/signing-keys/keys");
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack.count(*kid), 1u);
  EXPECT_TRUE(Verifies(stack, Mint()));
  // This passes only while the old key stays in the served set.
  EXPECT_TRUE(Verifies(stack, stack_signed));
}

}  // namespace
}  // namespace e2e
