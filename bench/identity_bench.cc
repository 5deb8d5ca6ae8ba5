// Costs of caller identity: a first ID-token verification (ES256 check), a repeated one
// (remembered token), a cached access-token mint, the crypto steps underneath, and a small
// HTTP GET on a reused connection against one on a new connection each time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/http_client_testing.h"
#include "keyward/authn/test_tokens.h"
#include "keyward/authn/verifier.h"
#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/auth/id_token.h"

namespace {

using base::crypto::EcPrivateKey;
using base::http::testing::LoopbackServer;

const EcPrivateKey& Key() {
  static const EcPrivateKey key = EcPrivateKey::Generate().value();
  return key;
}

std::string IdToken(std::string_view sub) {
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                3600;
  return keyward::authn::testing::SignedToken(
      Key(), R"({"alg":"ES256","typ":"jwt","kid":"bench"})",
      fmt::format(R"({{"sub":"{}","exp":{},"namespace":"stacks-1","username":"u","name":"U"}})",
                  sub, exp));
}

// Publishes the bench key at the stack's key-set path.
LoopbackServer& KeyServer() {
  static LoopbackServer* server = new LoopbackServer({.keep_alive = true}, [](httplib::Server& s) {
    s.Get("/api/signing-keys/keys", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          keyward::authn::testing::KeySet({keyward::authn::testing::EcJwk("bench", Key())}),
          "application/json");
    });
  });
  return *server;
}

class OneKey final : public keyward::authn::KeyRetriever {
 public:
  base::Result<base::crypto::EcPublicKey> Get(const base::Context&, std::string_view) override {
    return key_;
  }

 private:
  base::crypto::EcPublicKey key_ = Key().PublicKey();
};

// Parse, key lookup, ES256 check and claims: what every verification of a new token costs.
void BM_VerifyFirst(benchmark::State& state) {
  keyward::authn::Verifier::Options o;
  o.keys = std::make_shared<OneKey>();
  o.cache_capacity = 0;
  keyward::authn::Verifier v(o);
  const std::string token = IdToken("user-1");
  for (auto _ : state) {
    auto claims = v.Verify(base::Context(), token);
    if (!claims.ok()) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyFirst);

// The verifier as routes use it, on a token it has already checked once.
void BM_VerifyCached(benchmark::State& state) {
  auto v = plugin::auth::NewIDTokenVerifier("", KeyServer().Origin()).value();
  const std::string token = IdToken("user-1");
  if (!v->Verify(base::Context(), token, "stacks-1").ok()) state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto sub = v->Verify(base::Context(), token, "stacks-1");
    benchmark::DoNotOptimize(sub);
  }
}
BENCHMARK(BM_VerifyCached)->Threads(1)->Threads(4);

// A mint answered from the exchanger's token cache.
void BM_MintCached(benchmark::State& state) {
  static LoopbackServer* exchange =
      new LoopbackServer({.keep_alive = true}, [](httplib::Server& s) {
        s.Post("/v1/sign-access-token", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(fmt::format(R"({{"data":{{"token":"{}"}}}})", IdToken("access")),
                          "application/json");
        });
      });
  auto ex =
      plugin::auth::Exchanger::New("credential", exchange->Url("/v1/sign-access-token")).value();
  const std::string id = IdToken("user-1");
  if (!ex->Mint(base::Context(), "stacks-1", id).ok()) state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto token = ex->Mint(base::Context(), "stacks-1", id);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_MintCached);

void BM_Es256Verify(benchmark::State& state) {
  const std::string input = "header.payload";
  const std::string sig = Key().SignEs256(input).value();
  const base::crypto::EcPublicKey pub = Key().PublicKey();
  for (auto _ : state) benchmark::DoNotOptimize(pub.VerifyEs256(input, sig));
}
BENCHMARK(BM_Es256Verify);

void BM_JwkImport(benchmark::State& state) {
  const std::string x = Key().JwkX(), y = Key().JwkY();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::crypto::EcPublicKey::FromJwk("EC", "P-256", x, y));
  }
}
BENCHMARK(BM_JwkImport);

void BM_Sha256Token(benchmark::State& state) {
  const std::string token = IdToken("user-1");
  for (auto _ : state) benchmark::DoNotOptimize(base::crypto::Sha256(token));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.size()));
}
BENCHMARK(BM_Sha256Token);

// A small GET to a loopback server. "new_conns" is the connections opened per request: about
// 0 when the server keeps connections (the second request reuses the first one's), 1 when it
// closes each.
void BM_HttpGet(benchmark::State& state) {
  const bool keep_alive = state.range(0) != 0;
  auto make = [](bool keep) {
    return new LoopbackServer({.keep_alive = keep}, [](httplib::Server& s) {
      s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
      });
    });
  };
  static LoopbackServer* keeps = make(true);
  static LoopbackServer* closes = make(false);
  base::http::Client client;
  const base::http::Request req{.url = (keep_alive ? keeps : closes)->Url("/small")};
  int64_t connects = 0;
  for (auto _ : state) {
    auto resp = client.Do(base::Context(), req);
    if (!resp.ok()) {
      state.SkipWithError("request failed");
      break;
    }
    connects += resp->new_connections;
  }
  state.counters["new_conns"] =
      benchmark::Counter(static_cast<double>(connects), benchmark::Counter::kAvgIterations);
  state.SetLabel(keep_alive ? "reused connection" : "new connection");
}
BENCHMARK(BM_HttpGet)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
