// Runs under ThreadSanitizer.
#include "pkg/plugin/auth/id_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/http_client_testing.h"
#include "keyward/authn/key_retriever.h"
#include "keyward/authn/test_tokens.h"

namespace plugin::auth {
namespace {

using base::Error;
using base::Result;
using base::crypto::EcPrivateKey;
using base::http::testing::LoopbackServer;
using keyward::authn::testing::SignedToken;

// The instant, in Unix seconds, at which the fixture's clock stands; expiry claims are written
// relative to it.
constexpr int64_t kNow = 1'800'000'000;
// The "kid" has to equal the id under which Fixture publishes its key, or the key lookup fails
// before any claim is looked at.
constexpr char kHeader[] = R"({"alg":"ES256","typ":"jwt","kid":"stack-1"})";

// A key-set endpoint at a path of the test's choosing, counting the fetches it serves.
class KeySetServer {
 public:
  KeySetServer(const std::string& path, std::string body)
      : body_(std::move(body)), server_([this, path](httplib::Server& s) {
          s.Get(path, [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content(body_, "application/json");
          });
        }) {}
  std::string Origin() const { return server_.Origin(); }
  std::atomic<int> hits{0};

 private:
  // Declared before the server, whose handler reads it from other threads: it is built first and
  // destroyed last. Being const, it needs no lock.
  const std::string body_;
  LoopbackServer server_;
};

// One signing key, a stack endpoint that publishes its public half, and a frozen clock. Member
// order matters, because the constructor builds the stack's key set from `key`. Verifiers from
// Make keep a pointer to `clock`, so the fixture must outlive them.
struct Fixture {
  Fixture()
      : key(EcPrivateKey::Generate().value()),
        stack("/api/signing-keys/keys",
              keyward::authn::testing::KeySet({keyward::authn::testing::EcJwk("stack-1", key)})) {}
  // Reports a failed build as a test failure and returns null, so callers assert on the pointer
  // before using it.
  std::shared_ptr<IDTokenVerifier> Make(const std::string& auth_url, const std::string& app_url) {
    Result<std::shared_ptr<IDTokenVerifier>> v =
        NewIDTokenVerifier(auth_url, app_url, {.clock = &clock});
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : nullptr;
  }
  std::string Token(std::string_view claims) const { return SignedToken(key, kHeader, claims); }
  EcPrivateKey key;
  KeySetServer stack;
  base::FakeClock clock{base::SystemTime(std::chrono::seconds(kNow))};
};

// A negative offset gives an expired token: -30 puts "exp" at 1'799'999'970. The doubled braces
// are fmt's escapes for literal ones.
std::string Claims(std::string_view ns, int64_t exp_offset = 300) {
  return fmt::format(R"({{"sub":"user-1","exp":{},"namespace":"{}","username":"u"}})",
                     kNow + exp_offset, ns);
}

TEST(IDTokenVerifierTest, BuildingNeedsASource) {
  struct Case {
    const char* name;
    const char* auth_url;
    const char* app_url;
    const char* error_start;  // null: built
  };
  const Case cases[] = {
      {"both", "http://auth/v1/keys", "http://stack:3000/", nullptr},
      {"only the stack", "", "http://stack:3000", nullptr},
      {"only the auth service", "http://auth/v1/keys", "", nullptr},
      {"neither", "", "",
       "no signing-keys source: neither an auth-api JWKS URL nor a stack app URL"},
      {"app URL that does not parse", "", "::not a url",
       "building signing-keys URL from \"::not a url\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building only has to accept the URLs; the hosts named in the table are not served by
    // anything in this test, and the build still succeeds.
    Result<std::shared_ptr<IDTokenVerifier>> v = NewIDTokenVerifier(c.auth_url, c.app_url);
    if (c.error_start == nullptr) {
      EXPECT_TRUE(v.ok()) << v.error().Message();
    } else {
      ASSERT_FALSE(v.ok());
      // rfind from position 0 is a prefix test, used because the message for an unparsable URL
      // goes on with the parser's own cause.
      EXPECT_EQ(v.error().Message().rfind(c.error_start, 0), 0u) << v.error().Message();
    }
  }
}

// Runs each token through a single verifier, so the table also shows that a rejected token does
// not disturb the checks after it. The two expired cases sit on either side of the 60 s leeway,
// and the namespace cases show that the match is exact, including letter case and a missing claim.
TEST(IDTokenVerifierTest, VerifyBindsTheTokenToTheStack) {
  Fixture f;
  // The trailing slash checks the URL join: the fixture serves only "/api/signing-keys/keys", so a
  // doubled slash would not find it.
  auto v = f.Make("", f.stack.Origin() + "/");
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* name;
    std::string token;
    std::string ns;
    const char* error;  // null: the subject comes back
    bool mismatch;
  };
  const Case cases[] = {
      {"valid", f.Token(Claims("stacks-1")), "stacks-1", nullptr, false},
      {"expired 30 s ago", f.Token(Claims("stacks-1", -30)), "stacks-1", nullptr, false},
      {"expired 90 s ago", f.Token(Claims("stacks-1", -90)), "stacks-1",
       "invalid token: expired token", false},
      {"no exp", f.Token(R"({"sub":"user-1","namespace":"stacks-1"})"), "stacks-1",
       "id token has no exp claim", false},
      {"another namespace", f.Token(Claims("stacks-2")), "stacks-1",
       R"(id token namespace "stacks-2" does not match this stack's "stacks-1")", true},
      {"namespace differs in case", f.Token(Claims("Stacks-1")), "stacks-1",
       R"(id token namespace "Stacks-1" does not match this stack's "stacks-1")", true},
      {"no namespace claim", f.Token(R"({"sub":"user-1","exp":1800000300})"), "stacks-1",
       R"(id token namespace "" does not match this stack's "stacks-1")", true},
      {"no stack namespace", f.Token(Claims("stacks-1")), "",
       "no namespace to bind the id token to", false},
      {"typ JWT",
       SignedToken(f.key, R"({"alg":"ES256","typ":"JWT","kid":"stack-1"})", Claims("stacks-1")),
       "stacks-1", "invalid token: invalid token type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> sub = v->Verify(base::Context(), c.token, c.ns);
    if (c.error == nullptr) {
      ASSERT_TRUE(sub.ok()) << sub.error().Message();
      EXPECT_EQ(*sub, "user-1");
      continue;
    }
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().Message(), c.error);
    const NamespaceMismatchError* m = base::As<NamespaceMismatchError>(sub.error());
    // Checked in both directions: the namespace cases must carry the typed detail, and the other
    // failures, such as an empty stack namespace, must not.
    ASSERT_EQ(m != nullptr, c.mismatch);
    if (m != nullptr) {
      EXPECT_EQ(m->Want, "stacks-1");
    }
  }
  // All of it from one key-set fetch.
  EXPECT_EQ(f.stack.hits.load(), 1);
}

// Covers how the chain of sources reports trouble. A source that is down does not hide a key that
// the other one knows. If no source yields the key, the error tells whether the fetches failed or
// a source answered without knowing the key.
TEST(IDTokenVerifierTest, SourcesDownUnknownKeysAndRedirects) {
  Fixture f;
  const std::string token = f.Token(Claims("stacks-1"));
  // Publishes the fixture's key under the same "kid", so it can stand in for the stack when that
  // is unreachable.
  KeySetServer auth_api("/v1/keys", keyward::authn::testing::KeySet(
                                        {keyward::authn::testing::EcJwk("stack-1", f.key)}));
  KeySetServer auth_other_key("/v1/keys", keyward::authn::testing::KeySet({}));
  // A stack whose key set redirects to another host (another port counts as another host).
  std::atomic<int> elsewhere_hits{0};
  // Serves the right key on purpose: if the redirect were followed, the token would verify, so a
  // failure can only come from the redirect rule.
  LoopbackServer elsewhere([&](httplib::Server& s) {
    s.Get("/keys", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits;
      res.set_content(
          keyward::authn::testing::KeySet({keyward::authn::testing::EcJwk("stack-1", f.key)}),
          "application/json");
    });
  });
  LoopbackServer redirecting([&](httplib::Server& s) {
    s.Get("/api/signing-keys/keys", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(elsewhere.Url("/keys"), 302);
    });
  });
  base::http::testing::RefusingUrl refusing;
  const std::string& down = refusing.origin();

  struct Case {
    const char* name;
    std::string auth_url;
    std::string app_url;
    const Error* sentinel;  // null: verified
  };
  // In the third case the stack refuses the connection while auth-api answers with an empty set;
  // the answer wins, and the error is an unrecognized key instead of a failed fetch.
  const Case cases[] = {
      {"stack down, auth-api knows the key", auth_api.Origin() + "/v1/keys", down, nullptr},
      {"both down", down + "/v1/keys", down, &keyward::authn::ErrFetchSigningKeys()},
      {"one down, the other does not know the key", auth_other_key.Origin() + "/v1/keys", down,
       &keyward::authn::ErrUnrecognizedSigningKey()},
      {"stack redirects to another host", "", redirecting.Origin(),
       &keyward::authn::ErrFetchSigningKeys()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new verifier for each case, so keys fetched in one case cannot satisfy the next.
    auto v = f.Make(c.auth_url, c.app_url);
    ASSERT_NE(v, nullptr);
    Result<std::string> sub = v->Verify(base::Context(), token, "stacks-1");
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(sub.ok()) << sub.error().Message();
      continue;
    }
    ASSERT_FALSE(sub.ok());
    const auto* keys_err = base::As<keyward::authn::SigningKeysError>(sub.error());
    ASSERT_NE(keys_err, nullptr) << sub.error().Message();
    EXPECT_TRUE(keys_err->sentinel.SameAs(*c.sentinel));
  }
  // The redirect rule runs before the next request is sent, so the other host is not contacted at
  // all.
  EXPECT_EQ(elsewhere_hits.load(), 0);

  // Why the redirect failed, and the hop limit, as the key-set client reports them.
  base::http::Client client(SigningKeysHTTPOptions());
  // Uses the HTTP client directly, because the cases above check only the sentinel and not the
  // text of the redirect error.
  Result<base::http::Response> left =
      client.Do(base::Context(), {.url = redirecting.Url("/api/signing-keys/keys")});
  ASSERT_FALSE(left.ok());
  EXPECT_NE(left.error().Message().find(
                fmt::format("signing-keys redirect left http://{}: http://{}",
                            redirecting.Origin().substr(7), elsewhere.Origin().substr(7))),
            std::string::npos)
      << left.error().Message();
  // A countdown: /r/3 leads to /r/2, /r/1 and /r/0, which answers, so the number in the path is
  // the number of redirects needed. The relative targets stay on one host, which leaves the hop
  // limit as the only rule in play.
  LoopbackServer loop([](httplib::Server& s) {
    s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content(R"({"keys":[]})", "application/json");
      res.set_redirect("/r/" + std::to_string(n - 1), 302);
    });
  });
  // Ten redirects are the most allowed: /r/10 reaches /r/0 on its tenth, while /r/11 would need an
  // eleventh and is stopped.
  EXPECT_TRUE(client.Do(base::Context(), {.url = loop.Url("/r/10")}).ok());
  Result<base::http::Response> too_many = client.Do(base::Context(), {.url = loop.Url("/r/11")});
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().Message().find("signing-keys fetch stopped after 10 redirects"),
            std::string::npos);
}

TEST(IDTokenVerifierTest, CallerCancellationDoesNotStopTheCheck) {
  Fixture f;
  auto v = f.Make("", f.stack.Origin());
  base::CancelFunc cancel;
  base::Context gone = base::Context().WithCancel(&cancel);
  // Cancelled before Verify starts and before any key is cached, so the check has to fetch keys
  // under a context that is already gone. It passes only because Verify detaches its work from the
  // caller.
  cancel();
  Result<std::string> sub = v->Verify(gone, f.Token(Claims("stacks-1")), "stacks-1");
  EXPECT_TRUE(sub.ok()) << sub.error().Message();
}

// Many threads start on one verifier with no keys loaded yet. They must all succeed, get the
// subject of their own token and cause a single fetch between them.
TEST(IDTokenVerifierTest, ConcurrentVerificationsShareKeyFetches) {
  Fixture f;
  auto v = f.Make("", f.stack.Origin());
  std::vector<std::string> tokens;
  tokens.reserve(4);
  for (int i = 0; i < 4; ++i) {
    tokens.push_back(f.Token(
        fmt::format(R"({{"sub":"user-{}","exp":{},"namespace":"stacks-1"}})", i, kNow + 300)));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The offset by `t` makes the threads walk the tokens from different starting points:
        // thread 3 takes 3, 0, 1, 2 and so on. Comparing the subject then catches a result handed
        // to the wrong caller.
        Result<std::string> sub = v->Verify(base::Context(), tokens[(t + i) % 4], "stacks-1");
        if (sub.ok() && *sub == fmt::format("user-{}", (t + i) % 4)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 25 checks each. The count is read after the joins, so no check is still
  // running.
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(f.stack.hits.load(), 1);
}

}  // namespace
}  // namespace plugin::auth
