// Runs under ThreadSanitizer.
#include "keyward/authn/token_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/http_client_testing.h"
#include "base/quote.h"
#include "base/tracing.h"
#include "keyward/authn/test_tokens.h"

namespace keyward::authn {
namespace {

using base::Error;
using base::Result;
using std::chrono::milliseconds;

// Exercises the token-exchange client against loopback HTTP servers, covering the bytes sent,
// retries, redirects, refused input, caching and the sharing of concurrent calls. A typical test
// sets the answers of an `ExchangeServer`, makes a client through `ExchangeFixture`, calls
// `Exchange`, then compares the result with the requests and waits that were recorded. The fake
// clock starts at the same second from which the tokens' "exp" claims are computed, so expiry in
// those clients moves only when a test advances the clock. Handlers run on server threads, so what
// they share with the test thread is either atomic or guarded by a mutex.
constexpr int64_t kExchangeNow = 1'800'000'000;
// The retry test searches its error texts for this value, so it must be a text that no expected
// message contains.
constexpr char kCredential[] = "svc-credential-value";

// Generated on first use and kept for the whole process. Initialisation of a function-local static
// is thread-safe, which matters because the concurrency test mints tokens from many threads.
const base::crypto::EcPrivateKey& SigningKey() {
  static const base::crypto::EcPrivateKey key = base::crypto::EcPrivateKey::Generate().value();
  return key;
}

// A token as the auth service would mint it (only its claims matter to the client). ECDSA
// signatures are randomised, so each claims text is signed once and the token reused.
std::string Jwt(const std::string& claims) {
  // Held through the signing as well as the lookup, so two threads asking for the same claims
  // cannot each sign them and come away with different tokens.
  static std::mutex mu;
  static std::map<std::string, std::string> minted;  // guarded by mu
  std::lock_guard<std::mutex> g(mu);
  // For new claims this inserts an empty string, to be filled below; for known claims it changes
  // nothing and `added` is false.
  auto [it, added] = minted.try_emplace(claims);
  if (added) {
    it->second =
        testing::SignedToken(SigningKey(), R"({"alg":"ES256","typ":"jwt","kid":"a"})", claims);
  }
  // The returned copy is made before the guard releases `mu`.
  return it->second;
}

// `extra` is spliced in right after "exp", so it must bring its own leading comma: `,"jti":"1"`
// gives {"sub":"u1","exp":1800000600,"jti":"1"}. The doubled braces are fmt's escape for single
// ones.
std::string IdToken(std::string_view sub, std::string_view extra = "") {
  return Jwt(fmt::format(R"({{"sub":"{}","exp":{}{}}})", sub, kExchangeNow + 600, extra));
}

// The lifetime counts from `kExchangeNow`, not from wherever the fake clock stands. Because `Jwt`
// reuses what it signed, calling this again with the same arguments yields the identical text, and
// tests use that to state the token they expect. `tag` tells apart tokens of equal lifetime.
std::string AccessToken(int64_t expires_in, std::string_view tag = "t") {
  return Jwt(fmt::format(R"({{"sub":"{}","exp":{}}})", tag, kExchangeNow + expires_in));
}

std::string Answer(std::string_view token) {
  return fmt::format(R"({{"data":{{"token":"{}"}},"status":"success","error":""}})", token);
}

// One answer of the endpoint: the HTTP status and the raw body, which need not be valid JSON.
struct Scripted {
  int status;
  std::string body;
};

// The exchange endpoint: answers from a script, then with `fallback`; records what it got.
class ExchangeServer {
 public:
  ExchangeServer()
      : server_([this](httplib::Server& s) {
          s.Post("/v1/sign-access-token",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // Taken for the whole handler, but the wait below gives it up while blocked, so
                   // `Count` and `Release` can still get in.
                   std::unique_lock<std::mutex> lk(mu_);
                   // Recorded before the wait, so a request that is being held already shows in
                   // `Count()`. The concurrency test polls for exactly that.
                   requests_.push_back(req);
                   // The limit keeps a test that never releases from hanging. The result is
                   // ignored: after 20 s the request is answered anyway.
                   cv_.wait_for(lk, std::chrono::seconds(20), [this] { return !hold_; });
                   Scripted a = fallback_;
                   // The script takes precedence and is used up one answer per request; the
                   // fallback serves any number of requests after it.
                   if (!script_.empty()) {
                     a = script_.front();
                     script_.pop_front();
                   }
                   res.status = a.status;
                   res.set_content(a.body, "application/json");
                 });
        }) {}
  // Wakes handlers still held before the members are destroyed, so none has to sit out its 20 s
  // when a test ends early on a failed assertion.
  ~ExchangeServer() { Release(); }

  // Replaces whatever the previous script left over. The "three 503s" case never reaches its final
  // 200, which would otherwise be the first answer of the next case.
  void Script(std::vector<Scripted> answers) {
    std::lock_guard<std::mutex> g(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Has no effect on a request while scripted answers remain.
  void Fallback(Scripted a) {
    std::lock_guard<std::mutex> g(mu_);
    fallback_ = std::move(a);
  }
  // Applies to requests whose handler has not yet passed its wait; answers already being sent are
  // unaffected.
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
  }
  void Release() {
    {
      // The flag changes under the mutex so that a handler between testing `hold_` and going to
      // sleep cannot miss the wake-up. The inner scope ends the lock before the notification, so
      // woken handlers do not run straight into it.
      std::lock_guard<std::mutex> g(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Returns a copy because handler threads may append to `requests_` at any time.
  std::vector<httplib::Request> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
  }
  std::string url() const { return server_.Url("/v1/sign-access-token"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Scripted> script_;                       // guarded by mu_
  // Without a script or a `Fallback` call, each request gets the same token with 600 s of life.
  Scripted fallback_{200, Answer(AccessToken(600))};  // guarded by mu_
  std::vector<httplib::Request> requests_;            // guarded by mu_
  bool hold_ = false;                                 // guarded by mu_
  // Declared last so that it is built after the mutex, queue and flag its handler uses, and
  // destroyed before them.
  base::http::testing::LoopbackServer server_;
};

// Records the waits between attempts instead of sleeping through them.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> seen;  // guarded by mu
  // The returned function points back at this object, so a `Waits` must outlive every client that
  // holds its hook.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Hook() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(d);
      // Keeps the contract of `Options::sleep`: false tells the client that the context ended and
      // no further attempt should follow.
      return !ctx.Done();
    };
  }
  std::vector<std::chrono::nanoseconds> Get() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
};

// Clients made here point into the fixture's clock and waits, so the fixture has to outlive them;
// the tests declare it before the client. Several clients from one fixture add to the same list of
// waits.
struct ExchangeFixture {
  std::unique_ptr<TokenExchangeClient> Make(const std::string& url) {
    TokenExchangeClient::Options o;
    o.clock = &clock;
    o.sleep = waits.Hook();
    auto c = TokenExchangeClient::New({kCredential, url}, o);
    // An EXPECT because gtest's ASSERT macros can only be used in functions returning void.
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  // Audience and lifetime are fixed, so for requests built here the cache key varies only with the
  // namespace and the caller named in the ID token.
  static TokenExchangeRequest Request(std::string id_token, std::string ns = "stacks-1") {
    return {.namespace_name = std::move(ns),
            .audiences = {"norvale"},
            .subject_token = std::move(id_token),
            .expires_in = 600};
  }
  base::FakeClock clock{base::SystemTime(std::chrono::seconds(kExchangeNow))};
  Waits waits;
};

TEST(TokenExchangeTest, SendsTheBodyAndHeadersTheExchangeExpects) {
  ExchangeServer server;
  ExchangeFixture f;
  auto client = f.Make(server.url());
  const std::string id = IdToken("u1");
  // A fixed remote span lets the test check that the caller's trace id reaches the exchange in the
  // traceparent header.
  auto sc =
      base::tracing::ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(sc.has_value());
  base::Context ctx = base::tracing::ContextWithRemoteSpanContext(base::Context(), *sc);
  Result<std::string> token = client->Exchange(ctx, ExchangeFixture::Request(id));
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // The server's default answer holds this same text, since equal claims are signed only once.
  EXPECT_EQ(*token, AccessToken(600));

  std::vector<httplib::Request> got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  const httplib::Request& r = got[0];
  // The ID token can be spliced in as it is: base64url text and dots need no JSON escaping.
  EXPECT_EQ(r.body, R"({"namespace":"stacks-1","audiences":["norvale"],"subjectToken":")" + id +
                        R"(","expiresIn":600})");
  EXPECT_EQ(r.get_header_value("Authorization"), std::string("Bearer ") + kCredential);
  EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r.get_header_value("Accept"), "application/json");
  EXPECT_EQ(r.get_header_value("User-Agent"), "keyward-client");
  EXPECT_EQ(r.get_header_value("X-Org-ID"), "0");
  EXPECT_EQ(r.get_header_value("X-Realms"), R"([{"type": "system", "identifier": "system"}])");
  // The first 36 characters are the version, the 32-digit trace id and their dashes (3 + 32 + 1).
  // The span id after them is not compared with the caller's.
  EXPECT_EQ(r.get_header_value("traceparent").substr(0, 36),
            "00-0af7651916cd43dd8448eb211c80319c-");

  // Every member, in order; empty ones left out.
  TokenExchangeRequest full{.namespace_name = "n",
                            .audiences = {"b", "a"},
                            .subject = Identity{"user", "42", {"g2", "g1"}},
                            .expires_in = 60,
                            .restricted_delegated_permissions = {"p"}};
  // The body keeps audiences and groups in the caller's order, b before a and g2 before g1.
  // Sorting belongs to the cache key alone.
  EXPECT_EQ(EncodeTokenExchangeRequest(full),
            R"({"namespace":"n","audiences":["b","a"],"subject":{"type":"user","identifier":"42",)"
            R"("groups":["g2","g1"]},"expiresIn":60,"restrictedDelegatedPermissions":["p"]})");
  EXPECT_EQ(EncodeTokenExchangeRequest({.namespace_name = "n", .audiences = {"a"}}),
            R"({"namespace":"n","audiences":["a"]})");
}

TEST(TokenExchangeTest, RetriesTransientAnswersWithJitteredWaits) {
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    const char* error;  // null: the token comes back; "": a decoding error; else the text
    // Requests that reach the server in this case. Waits fall only between attempts, so `waits` is
    // one less: three 503s make 3 requests and 2 waits.
    size_t requests;
    size_t waits;
  };
  const std::string token = AccessToken(600);
  const std::string long_refusal(5000, 'r');
  // An error text of 5000 bytes is cut to its first 256, followed by the full length. The table
  // keeps a pointer into this string, so it must live as long as `cases`.
  const std::string long_refusal_text =
      "invalid exchange response: " + std::string(256, 'r') + "... (5000 bytes)";
  const Case cases[] = {
      {"503, 503, 200", {{503, ""}, {503, ""}, {200, Answer(token)}}, nullptr, 3, 2},
      {"429, 200", {{429, ""}, {200, Answer(token)}}, nullptr, 2, 1},
      {"three 503s",
       {{503, ""}, {503, ""}, {503, ""}, {200, Answer(token)}},
       "invalid exchange response: terminated after 3 retries",
       3,
       2},
      {"401 with an error text",
       {{401, R"({"error":"credential revoked"})"}},
       "invalid exchange response: credential revoked",
       1,
       0},
      {"401 with an unbounded error text",
       {{401, R"({"error":")" + long_refusal + R"("})"}},
       long_refusal_text.c_str(),
       1,
       0},
      {"403 without one",
       {{403, R"({"data":null,"error":""})"}},
       "invalid exchange response: 403 Forbidden",
       1,
       0},
      {"400 not JSON", {{400, "bad request"}}, "", 1, 0},
      {"200 with a token of the wrong type", {{200, R"({"data":{"token":5}})"}}, "", 1, 0},
  };
  ExchangeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(c.script);
    // The server is shared by all cases, so its count is compared as a difference.
    size_t before = server.Count();
    // A new fixture and client per case: the waits start empty, and no token cached by an earlier
    // success can answer for the same user.
    ExchangeFixture f;
    Result<std::string> got =
        f.Make(server.url())->Exchange(base::Context(), ExchangeFixture::Request(IdToken("u1")));
    EXPECT_EQ(server.Count() - before, c.requests);
    std::vector<std::chrono::nanoseconds> waits = f.waits.Get();
    EXPECT_EQ(waits.size(), c.waits);
    // With the default policy the first wait lies in [250, 500) ms and the second in [500, 1000)
    // ms. Only ranges are checked because the waits are jittered, and the hook records them
    // without sleeping.
    if (waits.size() >= 1) {
      EXPECT_GE(waits[0], milliseconds(250));
      EXPECT_LT(waits[0], milliseconds(500));
    }
    if (waits.size() >= 2) {
      EXPECT_GE(waits[1], milliseconds(500));
      EXPECT_LT(waits[1], milliseconds(1000));
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, token);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidExchangeResponse()));
    // `rfind(prefix, 0) == 0` tests for a prefix. The decoder's own wording after it is left open.
    if (*c.error == '\0') {
      EXPECT_EQ(got.error().Message().rfind("invalid exchange response: decode response: ", 0), 0u)
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(got.error().Message().find(kCredential), std::string::npos);
  }
}

TEST(TokenExchangeTest, TransportFailuresAndEndedContexts) {
  base::http::testing::RefusingUrl refusing("/v1/sign-access-token");
  const std::string& refused = refusing.url();

  ExchangeFixture f;
  Result<std::string> down =
      f.Make(refused)->Exchange(base::Context(), ExchangeFixture::Request(IdToken("u")));
  ASSERT_FALSE(down.ok());
  // The last attempt's transport error follows the retry summary on a new line. Only the part up
  // to the quoted URL is compared; the cause after it is left open.
  EXPECT_EQ(down.error().Message().rfind("invalid exchange response: terminated after 3 retries\n"
                                         "POST \"" +
                                             refused + "\": ",
                                         0),
            0u)
      << down.error().Message();
  EXPECT_TRUE(base::http::IsNetworkError(down.error()));
  // Transport failures use the same three attempts as a 503, hence two waits.
  EXPECT_EQ(f.waits.Get().size(), 2u);

  // An endpoint that is not a URL fails at once, outside the exchange sentinel.
  Result<std::string> unbuildable =
      f.Make("not a url")->Exchange(base::Context(), ExchangeFixture::Request(IdToken("u")));
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error().Message().rfind("failed to build http request: ", 0), 0u);
  EXPECT_FALSE(base::Is(unbuildable.error(), ErrInvalidExchangeResponse()));
  EXPECT_EQ(f.waits.Get().size(), 2u);  // no new waits

  // The caller's context ends during the first wait: no further attempt.
  ExchangeServer server;
  // Only one 503 is scripted, so a second attempt would get the fallback's 200 and show up as a
  // success.
  server.Script({{503, ""}});
  base::CancelFunc cancel;
  base::Context ctx = base::Context().WithCancel(&cancel);
  TokenExchangeClient::Options o;
  o.clock = &f.clock;
  // Cancels the caller's context in the middle of the wait and then reports it as ended, which
  // makes the moment of cancellation exact without any real timing.
  o.sleep = [&cancel](const base::Context& c, std::chrono::nanoseconds) {
    cancel();
    return !c.Done();
  };
  auto client = TokenExchangeClient::New({kCredential, server.url()}, o).value();
  Result<std::string> ended = client->Exchange(ctx, ExchangeFixture::Request(IdToken("u")));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), "invalid exchange response: context canceled");
  // The error has to match both the cancellation and the exchange sentinel, so a caller can test
  // for either one.
  EXPECT_TRUE(base::Is(ended.error(), base::ContextCanceled()));
  EXPECT_TRUE(base::Is(ended.error(), ErrInvalidExchangeResponse()));
  EXPECT_EQ(server.Count(), 1u);
}

TEST(TokenExchangeTest, FollowsNoRedirect) {
  // Wherever a redirect points, the caller's ID token and the credential must not follow it.
  std::atomic<int> elsewhere_hits{0};
  // Stands for another host and accepts a POST on any path, so a request that follows the redirect
  // there is counted wherever it lands.
  base::http::testing::LoopbackServer elsewhere([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits;
      res.set_content(Answer(AccessToken(600, "stolen")), "application/json");
    });
  });
  std::atomic<int> exchange_hits{0};
  base::http::testing::LoopbackServer exchange([&](httplib::Server& s) {
    // The wanted status is part of the path: a POST to /v1/sign-access-token/307 is answered with
    // a 307.
    s.Post(R"(/v1/sign-access-token/(\d+))",
           [&](const httplib::Request& req, httplib::Response& res) {
             ++exchange_hits;
             const int status = std::stoi(req.matches[1]);
             // 302 points to another path on this server, while 307 and 308 point to the other
             // one. HTTP has a client repeat the method and body for 307 and 308, which here would
             // carry the ID token along.
             res.set_redirect(status == 302 ? "/v1/other" : elsewhere.Url("/v1/sign-access-token"),
                              status);
           });
    s.Post("/v1/other", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits;
      res.set_content(Answer(AccessToken(600, "moved")), "application/json");
    });
  });
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"307 to another host", 307, "invalid exchange response: decode response: "},
      {"308 to another host", 308, "invalid exchange response: decode response: "},
      {"302 on the same host", 302, "invalid exchange response: decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeFixture f;
    const int before = exchange_hits.load();
    Result<std::string> got =
        f.Make(exchange.Url("/v1/sign-access-token/" + std::to_string(c.status)))
            ->Exchange(base::Context(), ExchangeFixture::Request(IdToken("u1")));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidExchangeResponse()));
    EXPECT_EQ(got.error().Message().rfind(c.message, 0), 0u) << got.error().Message();
    EXPECT_EQ(exchange_hits.load() - before, 1);  // a 3xx is not retried either
    EXPECT_TRUE(f.waits.Get().empty());
  }
  // Checked once after all cases; both redirect targets add to this one counter.
  EXPECT_EQ(elsewhere_hits.load(), 0);
}

TEST(TokenExchangeTest, HeaderBreakingCredentialsAndTokensAreRefusedWithoutShowingThem) {
  // A credential that would add a header, or a second request, to every exchange.
  for (const std::string& credential :
       {std::string("svc\r\nX-Evil: injected"),
        std::string("svc\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("svc\n"),
        std::string("svc\0x", 5)}) {
    // Quoting makes the control bytes readable in the trace. The last credential is built with an
    // explicit length of 5, without which the string would stop at its NUL.
    SCOPED_TRACE(base::GoQuote(credential));
    // `New` itself must refuse the credential, so nothing is ever sent to this endpoint.
    Result<std::unique_ptr<TokenExchangeClient>> client =
        TokenExchangeClient::New({credential, "http://127.0.0.1:9/v1/sign-access-token"});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), "invalid config: token holds a CR, LF or NUL byte");
    EXPECT_TRUE(base::Is(client.error(), ErrInvalidConfig()));
  }

  // An answered token that would inject into the resource request it is sent on is a failed
  // exchange; it is neither shown nor cached.
  ExchangeServer server;
  ExchangeFixture f;
  auto client = f.Make(server.url());
  for (const char* token : {R"(obo\r\nX-Evil: injected)", R"(obo\nX-Evil: injected)", R"(obo\r)",
                            R"(obo\u0000X-Evil)"}) {
    SCOPED_TRACE(token);
    // These are raw strings, so the server sends the backslash escapes as JSON text and the
    // control bytes first exist after the client has decoded the answer.
    server.Fallback({200, Answer(token)});
    const size_t before = server.Count();
    // The same request is made twice. Two requests at the server show that the refused token was
    // not cached, and the empty list of waits below shows that it was not retried.
    for (int i = 0; i < 2; ++i) {
      Result<std::string> got =
          client->Exchange(base::Context(), ExchangeFixture::Request(IdToken("u1")));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "invalid exchange response: access token holds a CR, LF or NUL byte");
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidExchangeResponse()));
    }
    EXPECT_EQ(server.Count() - before, 2u);
  }
  EXPECT_TRUE(f.waits.Get().empty());

  // A header the HTTP layer refuses to send fails the exchange at once, without a retry and
  // without a byte on the wire.
  base::http::testing::RawRecordingServer raw;
  // The span context is filled in by hand so that `trace_state` can hold a line break. The id
  // bytes are nonzero because Trace Context treats all-zero ids as invalid.
  base::tracing::SpanContext sc;
  sc.trace_id.bytes.fill(1);
  sc.span_id.bytes.fill(2);
  sc.trace_state = "a=b\r\nX-Evil: injected";
  base::Context ctx = base::tracing::ContextWithRemoteSpanContext(base::Context(), sc);
  ExchangeFixture g;
  Result<std::string> unsent = g.Make(raw.Url("/v1/sign-access-token"))
                                   ->Exchange(ctx, ExchangeFixture::Request(IdToken("u1")));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().Message(),
            fmt::format(R"(failed to build http request: POST "{}": invalid header field value )"
                        R"(for "tracestate")",
                        raw.Url("/v1/sign-access-token")));
  // Like an endpoint that is not a URL, a request that cannot be built is reported outside the
  // exchange sentinel.
  EXPECT_FALSE(base::Is(unsent.error(), ErrInvalidExchangeResponse()));
  EXPECT_TRUE(g.waits.Get().empty());
  EXPECT_EQ(raw.Connections(), 0);
}

TEST(TokenExchangeTest, CachesTokensUntilFifteenSecondsBeforeExpiry) {
  ExchangeServer server;
  ExchangeFixture f;
  auto client = f.Make(server.url());
  base::Context ctx;

  // Two ID tokens of one user share one exchange.
  server.Fallback({200, Answer(AccessToken(100, "a"))});
  // The "jti" claims make the two ID tokens different texts, yet the cache key takes only "sub"
  // from them, so the second call is answered from the cache.
  ASSERT_TRUE(client->Exchange(ctx, ExchangeFixture::Request(IdToken("u1", R"(,"jti":"1")"))).ok());
  Result<std::string> second =
      client->Exchange(ctx, ExchangeFixture::Request(IdToken("u1", R"(,"jti":"2")")));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, AccessToken(100, "a"));
  EXPECT_EQ(server.Count(), 1u);
  // Another user, or another namespace, is another exchange.
  ASSERT_TRUE(client->Exchange(ctx, ExchangeFixture::Request(IdToken("u2"))).ok());
  ASSERT_TRUE(client->Exchange(ctx, ExchangeFixture::Request(IdToken("u1"), "stacks-2")).ok());
  // One exchange for u1, one for u2 and one for u1 in the second namespace.
  EXPECT_EQ(server.Count(), 3u);

  // A token with 10 s left (or without "exp", or not a JWT, or expired at the far end of the
  // range, whose remaining life does not fit a duration) is handed out but not cached.
  for (const std::string& t :
       {AccessToken(10, "short"), Jwt(R"({"sub":"x"})"), std::string("opaque"),
        Jwt(R"({"sub":"x","exp":-9200000000000000000})")}) {
    SCOPED_TRACE(t.substr(0, 12));
    server.Fallback({200, Answer(t)});
    size_t before = server.Count();
    // u9 has not been used before, so its first call must reach the server, and the second does so
    // only if the first token was not cached. The 10 s token falls short of the 15 s margin.
    for (int i = 0; i < 2; ++i) {
      Result<std::string> got = client->Exchange(ctx, ExchangeFixture::Request(IdToken("u9")));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, t);
    }
    EXPECT_EQ(server.Count() - before, 2u);
  }

  // The first token had 100 s of life: cached for 85 s.
  server.Fallback({200, Answer(AccessToken(600, "b"))});
  const size_t seen = server.Count();
  // The clock has not moved since the first exchange, so it now stands at exactly 100 - 15 = 85 s,
  // and the entry is still served at that instant. One second later it is gone and the new
  // fallback is fetched.
  f.clock.Advance(std::chrono::seconds(85));
  EXPECT_EQ(client->Exchange(ctx, ExchangeFixture::Request(IdToken("u1"))).value_or(""),
            AccessToken(100, "a"));
  EXPECT_EQ(server.Count(), seen);
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(client->Exchange(ctx, ExchangeFixture::Request(IdToken("u1"))).value_or(""),
            AccessToken(600, "b"));
  EXPECT_EQ(server.Count(), seen + 1);
}

TEST(TokenExchangeTest, CacheKeysAndRequestChecks) {
  struct Case {
    const char* name;
    TokenExchangeRequest req;
    std::string key;
  };
  // With no claims to read, the whole token stands for the caller in the key, so two different
  // opaque tokens never share an entry through it.
  const std::string opaque = "not-a-jwt";
  const std::string no_sub = Jwt(R"({"exp":1})");
  const Case cases[] = {
      {"subject", ExchangeFixture::Request(IdToken("u1")), "stacks-1-norvale-u1"},
      {"actors innermost first",
       ExchangeFixture::Request(Jwt(R"({"sub":"u1","act":{"sub":"svc-a","act":{"sub":"svc-b"}}})")),
       "stacks-1-norvale-u1|svc-b|svc-a"},
      {"actors only", ExchangeFixture::Request(Jwt(R"({"act":{"sub":"svc-a"}})")),
       "stacks-1-norvale-svc-a"},
      {"not a JWT", ExchangeFixture::Request(opaque), "stacks-1-norvale-" + opaque},
      {"no subject at all", ExchangeFixture::Request(no_sub), "stacks-1-norvale-" + no_sub},
      {"audiences sorted",
       {.namespace_name = "n", .audiences = {"b", "a"}, .subject_token = IdToken("u")},
       "n-a-b-u"},
      {"identity and permissions",
       {.namespace_name = "n",
        .audiences = {"a"},
        .subject = Identity{"user", "42", {"g2", "g1"}},
        .restricted_delegated_permissions = {"w", "r"}},
       R"(n-a--{"type":"user","identifier":"42","groups":["g1","g2"]}-r-w)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the identity case the caller part is empty, which leaves two dashes in a row ("n-a--{"),
    // and the groups and permissions given as g2, g1 and w, r appear sorted.
    Result<std::string> key = TokenExchangeCacheKey(c.req);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, c.key);
  }

  Result<std::unique_ptr<TokenExchangeClient>> no_token =
      TokenExchangeClient::New({"", "http://x"});
  EXPECT_EQ(no_token.error().Message(), "missing config: missing required token");
  EXPECT_TRUE(base::Is(no_token.error(), ErrMissingConfig()));
  Result<std::unique_ptr<TokenExchangeClient>> no_url = TokenExchangeClient::New({"t", ""});
  EXPECT_EQ(no_url.error().Message(), "missing config: missing required token exchange url");
  EXPECT_TRUE(base::Is(no_url.error(), ErrMissingConfig()));

  // Refused before any request.
  ExchangeFixture f;
  // Nothing needs to listen here, because each request below must fail its checks before anything
  // is sent.
  auto client = f.Make("http://127.0.0.1:9/unused");
  struct Bad {
    TokenExchangeRequest req;
    const char* error;
  };
  const Bad bad[] = {
      {{.audiences = {"a"}, .subject_token = "t"}, "missing required namespace"},
      {{.namespace_name = "n", .subject_token = "t"}, "missing required audiences"},
      {{.namespace_name = "n", .audiences = {"a"}, .subject_token = "t", .subject = Identity{}},
       "subject and subjectToken are mutually exclusive"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.error);
    // These checks return their plain text, without the exchange sentinel in front. An
    // `Identity{}` with empty fields still counts as a subject, so giving it beside a token is
    // refused.
    EXPECT_EQ(client->Exchange(base::Context(), b.req).error().Message(), b.error);
  }
}

TEST(TokenExchangeTest, ConcurrentMintsShareOneExchangePerUser) {
  ExchangeServer server;
  // Keeps both exchanges open while callers arrive; otherwise the first might finish early and the
  // rest would test the cache instead of the sharing.
  server.Hold();
  ExchangeFixture f;
  auto client = f.Make(server.url());
  constexpr int kCallers = 24;  // half of them for each of two users
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, i] {
      // Each caller has its own ID token; two users.
      std::string id = IdToken(i % 2 ? "u1" : "u2", fmt::format(R"(,"jti":"{}")", i));
      if (client->Exchange(base::Context(), ExchangeFixture::Request(id)).ok()) ++ok;
    });
  }
  while (server.Count() < 2) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));  // lets the other callers join the flights
  // Has to come before the joins: the callers are waiting for answers that the server is holding
  // back.
  server.Release();
  for (auto& t : threads) t.join();
  // Each caller must get a token, both the ones that ran an exchange and those that joined one.
  EXPECT_EQ(ok.load(), kCallers);
  // Callers that came after an exchange had finished were served from the cache.
  EXPECT_EQ(server.Count(), 2u);
}

}  // namespace
}  // namespace keyward::authn
