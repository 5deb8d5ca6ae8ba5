// Runs under ThreadSanitizer.
#include "pkg/plugin/app_platform_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_client_testing.h"
#include "base/memory_testing.h"
#include "keyward/authn/test_tokens.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace plugin {
namespace {

using base::crypto::EcPrivateKey;
using base::http::testing::LoopbackServer;
using base::http::testing::RefusingUrl;
using keyward::authn::testing::SignedToken;

// Start of the fake clock in Unix seconds. Claims derives each expiry from it, so the results
// don't depend on the day the tests run.
constexpr int64_t kNow = 1'800'000'000;
// The "kid" equals the id of the one key that the fixture's server publishes; a token naming
// another id cannot find its key.
constexpr char kHeader[] = R"({"alg":"ES256","typ":"jwt","kid":"stack-1"})";

// A stack that serves one signing key over loopback, an auth service URL that refuses connections,
// a fake clock and a log sink. The server's handler uses `key` and `key_fetches`, so both are
// declared before `keys`: they are built before the server starts and destroyed after it is gone.
struct Fixture {
  Fixture()
      : key(EcPrivateKey::Generate().value()), keys([this](httplib::Server& s) {
          s.Get("/api/signing-keys/keys", [this](const httplib::Request&, httplib::Response& res) {
            // Atomic because the handler answers on the server's side while the test's own threads
            // wait or read the count.
            ++key_fetches;
            res.set_content(
                keyward::authn::testing::KeySet({keyward::authn::testing::EcJwk("stack-1", key)}),
                "application/json");
          });
        }) {}

  // A new App starts with an empty verifier cache, so tests that need a cold start take a new one.
  // The sink is shared by all Apps of the fixture.
  std::unique_ptr<App> NewTestApp() {
    auto app = std::make_unique<App>();
    app->logger = sdk::log::Logger(sink);
    return app;
  }
  // The result points at the fixture's clock and must not outlive the fixture. As `auth_api`
  // refuses connections, only the stack can supply keys with this configuration.
  identityConfig Config() const { return {auth_api.url(), &clock}; }
  // The namespace and the app URL travel in the context, where verifyIDToken and idTokenVerifier
  // look them up; only the token is a header.
  sdk::httpadapter::Request Request(std::string header, std::string app_url,
                                    std::string ns = "stacks-1") const {
    sdk::backend::PluginContext pc;
    pc.namespace_ = std::move(ns);
    base::Context ctx = sdk::backend::WithPluginContext(base::Context(), pc);
    ctx = sdk::config::WithNorvaleConfig(
        ctx, std::make_shared<const sdk::config::NorvaleCfg>(
                 std::map<std::string, std::string>{{"QZ_APP_URL", std::move(app_url)}}));
    sdk::httpadapter::Request r;
    r.ctx = ctx;
    r.method = "GET";
    r.headers["X-Norvale-Id"] = {std::move(header)};
    return r;
  }
  std::string Token(std::string_view claims) const { return SignedToken(key, kHeader, claims); }

  EcPrivateKey key;
  std::atomic<int> key_fetches{0};
  LoopbackServer keys;
  RefusingUrl auth_api{"/v1/keys"};
  std::shared_ptr<sdk::log::MemorySink> sink = std::make_shared<sdk::log::MemorySink>();
  base::FakeClock clock{base::SystemTime(std::chrono::seconds(kNow))};
};

// `extra` is pasted in raw ahead of "exp", so it must hold at least one complete member, or the
// JSON would begin with a comma. Claims("stacks-1") gives
// {"sub":"user-1","exp":1800000300,"namespace":"stacks-1"}.
std::string Claims(std::string_view ns, std::string_view extra = R"("sub":"user-1")",
                   int64_t exp_offset = 300) {
  return fmt::format(R"({{{},"exp":{},"namespace":"{}"}})", extra, kNow + exp_offset, ns);
}

// Runs one token per row through verifyIDToken and checks outcome, subject and log line together,
// since several different causes share the outcome identityUnavailable and only the log tells them
// apart.
TEST(AppPlatformIdentityTest, OutcomesAndTheirLogLines) {
  Fixture f;
  const std::string stack = f.keys.Origin();
  // Stands in for the stack in one row. With the fixture's auth service refusing as well, no
  // source is left to answer.
  RefusingUrl down;
  const std::string good = f.Token(Claims("stacks-1"));
  struct Case {
    const char* name;
    std::string header;
    std::string app_url;
    std::string ns;
    identityOutcome outcome;
    std::string subject;
    const char* log;                     // null: nothing logged
    std::vector<std::string> log_parts;  // further parts of the one log line
  };
  // In the row for an unpublished key the auth service is unreachable too, but the stack did
  // answer, so the outcome is identityUnavailable and not signingKeysUnreachable. In the 8 KiB row
  // the 8192 fill bytes alone become 10,923 characters in base64url, past the bound before the
  // other parts are counted.
  const Case cases[] = {
      {"verified",
       good,
       stack,
       "stacks-1",
       identityOutcome::identityVerified,
       "user-1",
       nullptr,
       {}},
      {"surrounding white space",
       "  " + good + "\t",
       stack,
       "stacks-1",
       identityOutcome::identityVerified,
       "user-1",
       nullptr,
       {}},
      {"white space only",
       " \t ",
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "no caller id token on the request",
       {}},
      {"no app URL",
       good,
       "",
       "stacks-1",
       identityOutcome::identityUnverifiable,
       "",
       "cannot verify caller id token",
       {R"("error":"norvale config carries no app URL")"}},
      {"no stack namespace",
       good,
       stack,
       "",
       identityOutcome::identityUnverifiable,
       "",
       "no stack namespace to bind the caller id token to",
       {}},
      {"another namespace",
       f.Token(Claims("stacks-2")),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "caller id token was issued for another namespace",
       {R"("tokenNamespace":"stacks-2")", R"("stackNamespace":"stacks-1")"}},
      {"key no source publishes",
       SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"gone"})", Claims("stacks-1")),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "no signing-keys source publishes the key the caller id token names",
       {R"("sources":"stack: invalid token: unrecognized signing key; auth-api: unable to fetch)"}},
      {"no source reachable",
       good,
       down.origin(),
       "stacks-1",
       identityOutcome::signingKeysUnreachable,
       "",
       "no signing-keys source could be reached to verify caller id token",
       {R"("sources":"stack: unable to fetch signing keys: request error; auth-api: )"}},
      {"expired 90 s ago",
       f.Token(Claims("stacks-1", R"("sub":"user-1")", -90)),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "caller id token rejected",
       {R"("error":"invalid token: expired token")"}},
      {"HS256",
       keyward::authn::testing::Compact(R"({"alg":"HS256","typ":"jwt","kid":"stack-1"})",
                                        Claims("stacks-1"), "mac"),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "caller id token rejected",
       {R"("error":"invalid token: failed to parse as jwt token")"}},
      {"token longer than 8 KiB",
       f.Token(Claims("stacks-1",
                      fmt::format(R"("sub":"user-1","fill":"{}")", std::string(8192, 'f')))),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "caller id token rejected",
       {R"("error":"invalid token: failed to parse as jwt token")"}},
      {"kid longer than 256 bytes",
       SignedToken(
           f.key, fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"{}"}})", std::string(257, 'k')),
           Claims("stacks-1")),
       stack,
       "stacks-1",
       identityOutcome::identityUnavailable,
       "",
       "caller id token rejected",
       {R"("error":"invalid token: unrecognized signing key")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.sink->Clear();
    // With a fresh App, no row can reuse the verifier or the fetched keys of the row before it.
    auto app = f.NewTestApp();
    callerIdentity id = verifyIDToken(*app, f.Request(c.header, c.app_url, c.ns), f.Config());
    EXPECT_EQ(id.outcome, c.outcome);
    EXPECT_EQ(id.subject, c.subject);
    std::vector<std::string> lines = f.sink->Lines();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Fatal on a mismatch, because the checks below read lines[0].
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(R"("@level":"info")"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(fmt::format(R"("@message":"{}")", c.log)), std::string::npos)
          << lines[0];
      for (const std::string& part : c.log_parts) {
        EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
      }
    }
    // The token itself is never logged, whole or in part.
    std::string_view trimmed = c.header;
    // The last 20 characters are searched for as a sample of the token. The white-space header is
    // too short to give such a sample.
    if (trimmed.size() > 20) {
      for (const std::string& line : lines) {
        EXPECT_EQ(line.find(trimmed.substr(trimmed.size() - 20)), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(identityReason(identityOutcome::identityUnavailable), "identity-unavailable");
  EXPECT_EQ(identityReason(identityOutcome::identityUnverifiable), "identity-unverifiable");
  EXPECT_EQ(identityReason(identityOutcome::signingKeysUnreachable), "signing-keys-unreachable");
  EXPECT_EQ(identityReason(identityOutcome::identityVerified), "");
}

// Sends refused tokens with very long key ids, each id different, and checks that they neither
// trigger a key lookup nor leave memory behind for each id.
TEST(AppPlatformIdentityTest, OversizedKeyIdsCostNoFetchAndNoMemory) {
  Fixture f;
  // Unlike the fixture's refusing URL, this auth service answers, with an empty key set, and
  // counts its requests, so a lookup that went past the stack would show up.
  std::atomic<int> auth_fetches{0};
  LoopbackServer auth_api([&](httplib::Server& s) {
    s.Get("/v1/keys", [&](const httplib::Request&, httplib::Response& res) {
      ++auth_fetches;
      res.set_content(keyward::authn::testing::KeySet({}), "application/json");
    });
  });
  const identityConfig config{auth_api.Url("/v1/keys"), &f.clock};
  const std::string stack = f.keys.Origin();
  auto app = f.NewTestApp();
  // The verifier exists and has fetched the stack's key set once before the count starts.
  ASSERT_EQ(verifyIDToken(*app, f.Request(f.Token(Claims("stacks-1")), stack), config).outcome,
            identityOutcome::identityVerified);
  // The baseline for the end of the test, where the count must still be 1.
  ASSERT_EQ(f.key_fetches.load(), 1);

  // A token naming a 1 MiB key id, built once; each call respells one more 3-byte group of the
  // id ("aaa", encoded "YWFh") as "bbb", so that every call names a key id of its own.
  auto b64 = [](std::string_view s) { return base::crypto::Base64UrlEncode(s); };
  // The signature is just 64 filler bytes: the token has to be refused for its size, so it never
  // needs to verify.
  std::string token =
      b64(R"({"alg":"ES256","typ":"jwt","kid":")" + std::string(1 << 20, 'a') + R"("})") + "." +
      b64(Claims("stacks-1")) + "." + b64(std::string(64, 's'));
  // Base64 turns 3 bytes into 4 characters, so groups start at multiples of 4. The JSON before the
  // id is 34 bytes long; the group of bytes 33 to 35 mixes a quote with two letters, and the first
  // pure "aaa" begins at byte 36, which is character 48.
  size_t first_group = 0;
  while (token.compare(first_group, 4, "YWFh") != 0) first_group += 4;
  // Clearing the sink on each call keeps captured log lines from adding up in the memory measured
  // below. The ASSERT leaves only this lambda, not the test.
  auto call = [&](const std::string& header) {
    f.sink->Clear();
    callerIdentity id = verifyIDToken(*app, f.Request(header, stack), config);
    EXPECT_EQ(id.outcome, identityOutcome::identityUnavailable);
    std::vector<std::string> lines = f.sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("@message":"caller id token rejected")"), std::string::npos);
    // Neither the token nor its key id shows in the log line.
    EXPECT_EQ(lines[0].find("YWFh"), std::string::npos);
    // The line above looks for the encoded id, this one for the decoded id.
    EXPECT_EQ(lines[0].find("aaaaaaaa"), std::string::npos);
  };
  call(token);  // warms whatever the refusal path allocates once
  const size_t before = base::testing::HeldBytes();
  for (int i = 0; i < 100; ++i) {
    const size_t at = first_group + 4 * static_cast<size_t>(i);
    // Swapping 4 characters for 4 keeps the length, so the token is edited in place. Putting the
    // group back afterwards leaves exactly one group changed per call: character 48 for i = 0,
    // character 52 for i = 1.
    token.replace(at, 4, "YmJi");
    call(token);
    token.replace(at, 4, "YWFh");
  }
  const size_t after = base::testing::HeldBytes();
  RecordProperty("heldBytesBefore", std::to_string(before));
  RecordProperty("heldBytesAfter", std::to_string(after));
  // Keeping the 100 ids would hold about 100 MiB, far above the 4 MiB allowed here for unrelated
  // allocations.
  EXPECT_LT(after, before + (4u << 20)) << "before " << before << ", after " << after;

  // Key ids within the token's bound but longer than any key id: refused the same way.
  for (int i = 0; i < 100; ++i) {
    // The four-digit index makes each id unique, at 4004 characters. The encoded header comes to
    // about 5,400 characters, below the 8 KiB token bound, and the signature is genuine, so the
    // id's length is what gets the token refused.
    call(SignedToken(
        f.key,
        fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"{:04}{}"}})", i, std::string(4000, 'k')),
        Claims("stacks-1")));
  }
  // None of the 201 refused calls, one to warm up and two rounds of 100, asked either source for
  // keys.
  EXPECT_EQ(f.key_fetches.load(), 1);
  EXPECT_EQ(auth_fetches.load(), 0);
}

// Sends the same request through all three layers to show where their results part, then tests the
// profile reader alone on headers that no verifier would accept.
TEST(AppPlatformIdentityTest, SubjectAndProfileForWriters) {
  Fixture f;
  auto app = f.NewTestApp();
  const std::string stack = f.keys.Origin();
  // The two outcomes differ only for the empty subject, which verifyIDToken accepts and
  // subjectFromIDToken turns into identityUnavailable.
  struct Case {
    const char* name;
    std::string claims_extra;
    identityOutcome verify_outcome, subject_outcome;
    std::string login, display_name;
  };
  // The empty-subject row carries a username on purpose: completionWriterIdentity must return
  // before reading the profile, so the login stays empty.
  const Case cases[] = {
      {"full profile", R"("sub":"user-1","username":"ada","name":"Ada L.")",
       identityOutcome::identityVerified, identityOutcome::identityVerified, "ada", "Ada L."},
      {"no username", R"("sub":"user-1","name":"Ada L.")", identityOutcome::identityVerified,
       identityOutcome::identityVerified, "", "Ada L."},
      {"empty subject", R"("sub":"","username":"ada")", identityOutcome::identityVerified,
       identityOutcome::identityUnavailable, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::httpadapter::Request r = f.Request(f.Token(Claims("stacks-1", c.claims_extra)), stack);
    EXPECT_EQ(verifyIDToken(*app, r, f.Config()).outcome, c.verify_outcome);
    EXPECT_EQ(subjectFromIDToken(*app, r, f.Config()).outcome, c.subject_outcome);
    completionWriter w = completionWriterIdentity(*app, r, f.Config());
    EXPECT_EQ(w.outcome, c.subject_outcome);
    EXPECT_EQ(w.login, c.login);
    EXPECT_EQ(w.display_name, c.display_name);
    EXPECT_EQ(w.subject, c.subject_outcome == identityOutcome::identityVerified ? "user-1" : "");
  }

  // The profile reader on its own: any failure leaves both empty.
  auto b64 = [](std::string_view s) { return base::crypto::Base64UrlEncode(s); };
  const std::string payload = R"({"username":"ada","name":"Ada"})";
  struct Profile {
    const char* name;
    std::string header;
    std::string login, display_name;
  };
  // The payload is 31 bytes. The added space makes it 32, which encodes to 43 characters and one
  // "=", so the padded form is really exercised; white space after the object is still valid JSON.
  // In the last row the good name is dropped along with the bad username.
  const Profile profiles[] = {
      {"unpadded", "h." + b64(payload) + ".s", "ada", "Ada"},
      {"padded", " h." + b64(payload + " ") + "=.s ", "ada", "Ada"},
      {"two parts", "h." + b64(payload), "", ""},
      {"four parts", "h." + b64(payload) + ".s.x", "", ""},
      {"not base64", "h.!!!.s", "", ""},
      {"not JSON", "h." + b64("username=ada") + ".s", "", ""},
      {"username not text", "h." + b64(R"({"username":7,"name":"Ada"})") + ".s", "", ""},
  };
  for (const Profile& p : profiles) {
    SCOPED_TRACE(p.name);
    idTokenProfileFields got = idTokenProfile(p.header);
    EXPECT_EQ(got.login, p.login);
    EXPECT_EQ(got.display_name, p.display_name);
  }
}

// Follows one App through reuse, a failed build, a change of URL and expiry. The verifiers are
// compared as pointers, and `first` and `back` keep theirs alive, so a new verifier cannot turn up
// at an old address and pass for the same one.
TEST(AppPlatformIdentityTest, VerifierCachePerAppUrlForFiveMinutes) {
  Fixture f;
  auto app = f.NewTestApp();
  const std::string stack = f.keys.Origin();
  // Only the context is used, so the header "t" is never read as a token.
  auto ctx_for = [&](const std::string& url) { return f.Request("t", url).ctx; };

  auto first = idTokenVerifier(*app, ctx_for(stack), f.Config());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // One second short of the lifetime, so the cached verifier must still be returned.
  f.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(*idTokenVerifier(*app, ctx_for(stack), f.Config()), *first);

  // A build that fails leaves the cached verifier in place.
  auto broken = idTokenVerifier(*app, ctx_for("::not a url"), f.Config());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("building signing-keys URL from", 0), 0u);
  EXPECT_EQ(*idTokenVerifier(*app, ctx_for(stack), f.Config()), *first);

  // App URLs are compared as text: one trailing slash makes another key, and this build replaces
  // the verifier cached for `stack`.
  auto other_url = idTokenVerifier(*app, ctx_for(stack + "/"), f.Config());
  ASSERT_TRUE(other_url.ok());
  EXPECT_NE(*other_url, *first);

  f.clock.Advance(std::chrono::seconds(1));
  // This rebuilds for `stack`, as the cache now holds the verifier of the other URL. The second
  // call finds the new entry and returns the same pointer.
  auto back = idTokenVerifier(*app, ctx_for(stack), f.Config());
  auto rebuilt = idTokenVerifier(*app, ctx_for(stack), f.Config());
  ASSERT_TRUE(back.ok() && rebuilt.ok());
  EXPECT_NE(*back, *first);
  EXPECT_EQ(*rebuilt, *back);
  // Exactly 300 s after `back` was built, the first age that no longer counts as fresh.
  f.clock.Advance(std::chrono::seconds(300));
  EXPECT_NE(*idTokenVerifier(*app, ctx_for(stack), f.Config()), *back);
}

// Guards the use of the steady clock in idTokenVerifier by moving the wall clock an hour in each
// direction partway through a verifier's life.
TEST(AppPlatformIdentityTest, VerifierAgeIgnoresWallClockSteps) {
  // The wall clock steps while the verifier ages; 300 s of elapsed time ends it either way.
  struct Case {
    const char* name;
    std::chrono::seconds step;
  };
  const Case cases[] = {{"stepped back an hour", -std::chrono::hours(1)},
                        {"stepped forward an hour", std::chrono::hours(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto app = f.NewTestApp();
    const base::Context ctx = f.Request("t", f.keys.Origin()).ctx;
    auto first = idTokenVerifier(*app, ctx, f.Config());
    ASSERT_TRUE(first.ok()) << first.error().Message();
    f.clock.Advance(std::chrono::seconds(100));
    // Measured on the wall clock, the age would now be 100 - 3600 = -3500 s, keeping the verifier
    // far too long, or 100 + 3600 = 3700 s, ending it at once.
    f.clock.Set(f.clock.Now() + c.step);
    EXPECT_EQ(*idTokenVerifier(*app, ctx, f.Config()), *first);
    // Elapsed time is now 100 + 199 = 299 s, and the second added below reaches the limit of 300
    // s.
    f.clock.Advance(std::chrono::seconds(199));
    EXPECT_EQ(*idTokenVerifier(*app, ctx, f.Config()), *first);
    f.clock.Advance(std::chrono::seconds(1));
    EXPECT_NE(*idTokenVerifier(*app, ctx, f.Config()), *first);
  }
}

// Eight threads start on a cold cache and verify different tokens at once. The data they share is
// the App's cached verifier and the keys it fetched.
TEST(AppPlatformIdentityTest, ConcurrentCallersShareOneVerifierAndKeyFetch) {
  Fixture f;
  auto app = f.NewTestApp();
  const std::string stack = f.keys.Origin();
  std::vector<std::string> tokens;
  tokens.reserve(4);
  // Each token has its own subject, so an answer meant for another caller would be noticed.
  for (int i = 0; i < 4; ++i) {
    tokens.push_back(f.Token(Claims("stacks-1", fmt::format(R"("sub":"user-{}")", i))));
  }
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Neighbouring threads use different tokens at the same step: thread 3 at i = 2 takes
        // token 1, thread 4 takes token 2.
        const int k = (t + i) % 4;
        callerIdentity id = verifyIDToken(*app, f.Request(tokens[k], stack), f.Config());
        if (id.outcome == identityOutcome::identityVerified &&
            id.subject == fmt::format("user-{}", k)) {
          ++verified;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the counts are
  // read and the fixture is destroyed.
  for (auto& th : threads) th.join();
  // 8 threads with 20 calls each; a call counts only if it was verified with the subject of its
  // own token.
  EXPECT_EQ(verified.load(), 160);
  // The clock stands still, so the verifier cannot expire during the run. Callers that arrive
  // together on the cold cache must share one fetch instead of each starting their own.
  EXPECT_EQ(f.key_fetches.load(), 1);
}

}  // namespace
}  // namespace plugin
