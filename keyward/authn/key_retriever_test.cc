// Runs under ThreadSanitizer.
#include "keyward/authn/key_retriever.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http_client_testing.h"
#include "keyward/authn/jwt.h"
#include "keyward/authn/test_tokens.h"

namespace keyward::authn {
namespace {

using base::Error;
using base::Result;
using base::crypto::EcPrivateKey;
using std::chrono::milliseconds;

// A key-set endpoint whose answer the test sets, counting the fetches it serves. With `hold`
// set, each fetch waits until the test releases it.
class KeyServer {
 public:
  KeyServer()
      : server_([this](httplib::Server& s) {
          s.Get("/keys", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the wait, so a test can see that a held fetch has arrived.
            ++hits_;
            std::unique_lock<std::mutex> lk(mu_);
            // Waiting gives up mu_, so Answer and Release can run meanwhile, and the status and
            // body sent are those set when the wait ends. The limit of 20 seconds keeps a missing
            // Release from blocking a handler for good.
            cv_.wait_for(lk, std::chrono::seconds(20), [this] { return !hold_; });
            res.status = status_;
            res.set_content(body_, "application/json");
          });
        }) {}
  // Runs before any member is destroyed, so a handler still held is woken while the mutex and
  // condition variable exist.
  ~KeyServer() { Release(); }

  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      hold_ = false;
    }
    // Several fetches may be held at once, so all are woken.
    cv_.notify_all();
  }
  int hits() const { return hits_.load(); }
  std::string url() const { return server_.Url("/keys"); }

 private:
  // Atomic because tests read it while handler threads count, without taking mu_.
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;                     // guarded by mu_
  std::string body_ = R"({"keys":[]})";  // guarded by mu_
  bool hold_ = false;                    // guarded by mu_
  // Declared last, so it starts after the members its handler uses and is destroyed before them.
  base::http::testing::LoopbackServer server_;
};

// A loopback URL on which nothing listens.
struct RefusedUrl : base::http::testing::RefusingUrl {
  RefusedUrl() : RefusingUrl("/keys") {}
};

EcPrivateKey NewKey() { return EcPrivateKey::Generate().value(); }

// The refetch interval of 5 s and the missing-id lifetime of 10 minutes stay at their defaults,
// and the numbers in the tests rest on them. The retriever keeps only a pointer to `clock`, which
// must outlive it.
std::shared_ptr<DefaultKeyRetriever> Retriever(const std::string& url,
                                               const base::Clock* clock = &base::Clock::Real(),
                                               size_t max_missing = 1024) {
  DefaultKeyRetriever::Options opts;
  opts.http.timeout = std::chrono::seconds(5);
  opts.clock = clock;
  opts.max_missing = max_missing;
  return std::make_shared<DefaultKeyRetriever>(url, opts);
}

// False for a failed fetch as well as for a key that was found, so it tells an unknown id from a
// source that could not answer.
bool Unrecognized(const Result<base::crypto::EcPublicKey>& r) {
  return !r.ok() && base::Is(r.error(), ErrUnrecognizedSigningKey());
}

// Past the least time between two fetches of one source.
constexpr auto kPastRefetchInterval = std::chrono::seconds(5);

TEST(DefaultKeyRetrieverTest, CachesKeysAndRemembersMissingIdsForTenMinutes) {
  // This clock moves only through Advance, so which lookups fall inside an interval does not
  // depend on how fast the test runs.
  base::FakeClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 50)));
  EcPrivateKey k1 = NewKey();
  KeyServer server;
  server.Answer(200, testing::KeySet({testing::EcJwk("k1", k1)}));
  auto keys = Retriever(server.url(), &clock);
  base::Context ctx;

  Result<base::crypto::EcPublicKey> got = keys->Get(ctx, "k1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string input = "a.b";
  // Checking a signature made with the private key shows that the key returned is k1 and not
  // merely some key.
  EXPECT_TRUE(got->VerifyEs256(input, k1.SignEs256(input).value()));
  EXPECT_TRUE(keys->Get(ctx, "k1").ok());
  EXPECT_EQ(server.hits(), 1);

  // An unknown id costs one fetch, then is answered from memory.
  clock.Advance(kPastRefetchInterval);
  // Exactly 5 s after the last fetch is enough, as only a gap shorter than the interval counts as
  // recent. The first pass fetches and records the id as missing; the other two find that record.
  for (int i = 0; i < 3; ++i) {
    Result<base::crypto::EcPublicKey> missing = keys->Get(ctx, "nope");
    EXPECT_TRUE(base::Is(missing.error(), ErrUnrecognizedSigningKey()));
    EXPECT_TRUE(base::Is(missing.error(), ErrInvalidToken()));
  }
  EXPECT_EQ(server.hits(), 2);

  // A key published later is fetched at its first use.
  clock.Advance(kPastRefetchInterval);
  EcPrivateKey k2 = NewKey();
  server.Answer(200, testing::KeySet({testing::EcJwk("k1", k1), testing::EcJwk("k2", k2)}));
  // "k2" was never asked for, so it is not recorded as missing and this lookup may fetch.
  EXPECT_TRUE(keys->Get(ctx, "k2").ok());
  EXPECT_EQ(server.hits(), 3);
  clock.Advance(kPastRefetchInterval);
  // The interval has passed again, so only the record made 10 s earlier, good for 10 minutes,
  // prevents a fetch here.
  EXPECT_FALSE(keys->Get(ctx, "nope").ok());
  EXPECT_EQ(server.hits(), 3);

  // The missing entry ends after ten minutes; published keys stay.
  clock.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  // The clock is now 611 s past the moment the id was recorded, beyond its 600 s, so the record is
  // dropped and the source asked again.
  EXPECT_FALSE(keys->Get(ctx, "nope").ok());
  EXPECT_EQ(server.hits(), 4);
  // Imported keys have no lifetime, unlike missing ids.
  EXPECT_TRUE(keys->Get(ctx, "k1").ok());
  EXPECT_EQ(server.hits(), 4);
}

TEST(DefaultKeyRetrieverTest, UnknownIdsRefetchASourceAtMostOnceAnInterval) {
  base::FakeClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 50)));
  EcPrivateKey k1 = NewKey();
  KeyServer server;
  server.Answer(200, testing::KeySet({testing::EcJwk("k1", k1)}));
  auto keys = Retriever(server.url(), &clock);
  base::Context ctx;

  // The first lookup fetches; made-up ids right after it cost nothing more.
  ASSERT_TRUE(keys->Get(ctx, "k1").ok());
  // The last lookup comes 49 × 99 ms = 4.851 s after the fetch, still inside the interval. Each id
  // is new, so it is the interval and not the memory of missing ids that spares the source.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(Unrecognized(keys->Get(ctx, fmt::format("made-up-{}", i))));
    clock.Advance(std::chrono::milliseconds(99));  // 4.95 s in all
  }
  EXPECT_EQ(server.hits(), 1);

  // A key published inside the interval is not remembered as missing: its id is fetched for
  // once the interval has passed since the last fetch ended.
  EcPrivateKey k2 = NewKey();
  server.Answer(200, testing::KeySet({testing::EcJwk("k1", k1), testing::EcJwk("k2", k2)}));
  // The source has the key by now, but 4.95 s after the fetch the retriever may not ask, so the
  // answer is "unrecognized" without a record.
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "k2")));
  EXPECT_EQ(server.hits(), 1);
  // Brings the gap to exactly 5 s. Had the lookup above recorded "k2" as missing, the next one
  // would still fail for ten minutes.
  clock.Advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(keys->Get(ctx, "k2").ok());
  EXPECT_EQ(server.hits(), 2);

  // A failed fetch is the answer until the interval has passed, then the source is asked again.
  server.Answer(503, "");
  clock.Advance(kPastRefetchInterval);
  // The first pass fetches and gets the 503; the other two are given that stored failure. No id is
  // recorded as missing, because a failed fetch says nothing about which keys exist.
  for (int i = 0; i < 3; ++i) {
    Result<base::crypto::EcPublicKey> down = keys->Get(ctx, fmt::format("during-outage-{}", i));
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().Message(), "unable to fetch signing keys");
    EXPECT_TRUE(base::Is(down.error(), ErrFetchSigningKeys()));
  }
  EXPECT_EQ(server.hits(), 3);
  // The cache is consulted before the stored failure, so an outage affects only ids not yet known.
  EXPECT_TRUE(keys->Get(ctx, "k1").ok());  // cached keys still answer
  server.Answer(200, testing::KeySet({testing::EcJwk("k1", k1)}));
  clock.Advance(kPastRefetchInterval);
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "after-outage")));
  EXPECT_EQ(server.hits(), 4);

  // A clock stepped back behind the last fetch does not stop fetching until it catches up.
  clock.Advance(-std::chrono::hours(1));
  // The time is now before the last fetch, which counts as the interval having passed. This fetch
  // then records the stepped-back time, so the next lookup is inside a new interval.
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "after-the-step")));
  EXPECT_EQ(server.hits(), 5);
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "right-after-the-step")));
  EXPECT_EQ(server.hits(), 5);

  // Ids no verifier looks up are refused without a fetch and never kept.
  clock.Advance(kPastRefetchInterval);
  // One byte over the limit, at a moment when a fetch would be allowed; the unchanged count shows
  // the id is refused earlier.
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, std::string(kMaxKeyIdBytes + 1, 'k'))));
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "")));
  EXPECT_EQ(server.hits(), 5);
}

TEST(DefaultKeyRetrieverTest, RemembersABoundedNumberOfMissingIds) {
  base::FakeClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 50)));
  KeyServer server;
  auto keys = Retriever(server.url(), &clock, /*max_missing=*/3);
  base::Context ctx;
  // Four ids, each found missing by a fetch of its own: the oldest gives way to the fourth.
  for (const char* id : {"m0", "m1", "m2", "m3"}) {
    // The server's default answer is an empty key set, a successful fetch, so each id is recorded
    // as missing. Recorded at 0, 5, 10 and 15 s, none has expired when "m3" needs room, and "m0",
    // ending first, is removed.
    EXPECT_TRUE(Unrecognized(keys->Get(ctx, id)));
    clock.Advance(kPastRefetchInterval);
  }
  EXPECT_EQ(server.hits(), 4);
  // The interval has passed since the last fetch, so these three are answered from their records
  // alone.
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_TRUE(Unrecognized(keys->Get(ctx, id)));
  EXPECT_EQ(server.hits(), 4);
  // With its record gone, "m0" costs a fetch again.
  EXPECT_TRUE(Unrecognized(keys->Get(ctx, "m0")));
  EXPECT_EQ(server.hits(), 5);
}

TEST(DefaultKeyRetrieverTest, FetchFailuresAndUnusableKeys) {
  EcPrivateKey k = NewKey();
  std::string rsa = R"({"kty":"RSA","kid":"k","n":"0vx7agoebGcQSuuPiLJXZpt","e":"AQAB"})";
  // The coordinates are those of a real P-256 key, so only the curve's name makes this one
  // unusable.
  std::string p384 =
      R"({"kty":"EC","crv":"P-384","kid":"k","x":")" + k.JwkX() + R"(","y":")" + k.JwkY() + R"("})";
  // The absent "y" stays an empty string, and the import fails on it.
  std::string no_y = R"({"kty":"EC","crv":"P-256","kid":"k","x":")" + k.JwkX() + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool unrecognized;    // else a fetch failure
    const char* message;  // exact text
  };
  // The cases fall into two groups. A status other than 200 or a body that is not a key set is a
  // fetch failure; a set that decodes but holds no usable key under the id means the id is
  // unrecognized.
  const Case cases[] = {
      {"server error", 500, "{}", false, "unable to fetch signing keys"},
      {"redirect is not followed by default", 302, "", false, "unable to fetch signing keys"},
      {"not JSON", 200, "<html>", false, "unable to fetch signing keys: unable to decode response"},
      {"keys not a list", 200, R"({"keys":{}})", false,
       "unable to fetch signing keys: unable to decode response"},
      {"no keys member", 200, R"({"other":[]})", false,
       "unable to fetch signing keys: unable to decode response"},
      {"trailing data", 200, R"({"keys":[]} x)", false,
       "unable to fetch signing keys: unable to decode response"},
      {"RSA key under the id", 200, testing::KeySet({rsa}), true,
       "invalid token: unrecognized signing key"},
      {"P-384 key under the id", 200, testing::KeySet({p384}), true,
       "invalid token: unrecognized signing key"},
      {"incomplete EC key", 200, testing::KeySet({no_y}), true,
       "invalid token: unrecognized signing key"},
  };
  KeyServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Answer(c.status, c.body);
    // Each case gets a new retriever. A shared one would answer the later cases from the previous
    // fetch, since they run within its interval.
    Result<base::crypto::EcPublicKey> got = Retriever(server.url())->Get(base::Context(), "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(base::Is(got.error(), ErrUnrecognizedSigningKey()), c.unrecognized);
    EXPECT_EQ(base::Is(got.error(), ErrFetchSigningKeys()), !c.unrecognized);
  }

  RefusedUrl refused;
  Result<base::crypto::EcPublicKey> down = Retriever(refused.url())->Get(base::Context(), "k");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(), "unable to fetch signing keys: request error");
  EXPECT_TRUE(base::Is(down.error(), ErrFetchSigningKeys()));
  // The message names only the kind of failure, but the transport error stays attached as a cause
  // and can still be found.
  EXPECT_TRUE(base::http::IsNetworkError(down.error()));
}

TEST(DefaultKeyRetrieverTest, ConcurrentMissesShareOneFetch) {
  EcPrivateKey k = NewKey();
  KeyServer server;
  server.Answer(200, testing::KeySet({testing::EcJwk("k", k)}));
  // Keeps the first fetch in flight while the other threads arrive.
  server.Hold();
  auto keys = Retriever(server.url());
  constexpr int kThreads = 16;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (keys->Get(base::Context(), "k").ok()) ++ok;
    });
  }
  while (server.hits() == 0) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));  // lets the other lookups queue up
  server.Release();
  for (auto& t : threads) t.join();
  // Holds however the threads are scheduled: one that starts late finds the key in the cache
  // instead of waiting on the fetch.
  EXPECT_EQ(ok.load(), kThreads);
  // Lookups that came after the fetch found the key cached; none fetched again.
  EXPECT_EQ(server.hits(), 1);
}

// The clock never advances, so the whole run of 16 × 20 = 320 distinct ids falls within one
// interval after the single fetch.
TEST(DefaultKeyRetrieverTest, ConcurrentLookupsOfMadeUpIdsCostOneFetch) {
  base::FakeClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 50)));
  EcPrivateKey k = NewKey();
  KeyServer server;
  server.Answer(200, testing::KeySet({testing::EcJwk("k", k)}));
  server.Hold();
  auto keys = Retriever(server.url(), &clock);
  constexpr int kThreads = 16;
  std::atomic<int> unrecognized{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run; the rest is shared by reference
    // and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (Unrecognized(keys->Get(base::Context(), fmt::format("made-up-{}-{}", t, i)))) {
          ++unrecognized;
        }
      }
    });
  }
  while (server.hits() == 0) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));  // lets the other lookups queue up
  server.Release();
  for (auto& th : threads) th.join();
  EXPECT_EQ(unrecognized.load(), kThreads * 20);
  EXPECT_EQ(server.hits(), 1);
  // No lookup had asked for "k" before, yet it needs no fetch: the one that ran for the made-up
  // ids imported the whole set.
  EXPECT_TRUE(keys->Get(base::Context(), "k").ok());
  EXPECT_EQ(server.hits(), 1);
}

TEST(ChainedKeyRetrieverTest, SourcesInOrderAndWhyEachFailed) {
  EcPrivateKey k = NewKey();
  KeyServer knows;
  knows.Answer(200, testing::KeySet({testing::EcJwk("k", k)}));
  // Left at its default answer, an empty set, so it replies properly but knows no key.
  KeyServer empty;
  KeyServer broken;
  broken.Answer(503, "");
  RefusedUrl down;

  struct Case {
    const char* name;
    std::string stack_url;
    std::string auth_url;
    bool found;
    const Error* sentinel;
    const char* message;
  };
  // In the last case one source fails and the other does not know the key. A single "unrecognized"
  // answer decides the sentinel, while the text still gives both causes in the order asked.
  const Case cases[] = {
      {"stack down, auth-api knows the key", down.url(), knows.url(), true, nullptr, ""},
      {"stack knows the key", knows.url(), down.url(), true, nullptr, ""},
      {"both unreachable", down.url(), broken.url(), false, &ErrFetchSigningKeys(),
       "unable to fetch signing keys (stack: unable to fetch signing keys: request error; "
       "auth-api: unable to fetch signing keys)"},
      {"one down, the other does not know the key", down.url(), empty.url(), false,
       &ErrUnrecognizedSigningKey(),
       "invalid token: unrecognized signing key (stack: unable to fetch signing keys: request "
       "error; auth-api: invalid token: unrecognized signing key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New retrievers for each case, so no key or failure carries over from the one before.
    chainedKeyRetriever chain(
        {{"stack", Retriever(c.stack_url)}, {"auth-api", Retriever(c.auth_url)}});
    Result<base::crypto::EcPublicKey> got = chain.Get(base::Context(), "k");
    ASSERT_EQ(got.ok(), c.found) << got.error().Message();
    if (c.found) continue;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    // The detail travels with the error, so callers can read each source's failure without parsing
    // the message.
    const SigningKeysError* detail = base::As<SigningKeysError>(got.error());
    ASSERT_NE(detail, nullptr);
    ASSERT_EQ(detail->Sources.size(), 2u);
    EXPECT_EQ(detail->Sources[0].Name, "stack");
    EXPECT_EQ(detail->Sources[1].Name, "auth-api");
    EXPECT_TRUE(detail->sentinel.SameAs(*c.sentinel));
  }
}

TEST(ChainedKeyRetrieverTest, HangingSourceLeavesTimeForTheNext) {
  EcPrivateKey k = NewKey();
  KeyServer hangs;
  // Never released by the test itself; the server's destructor does it.
  hangs.Hold();
  KeyServer knows;
  knows.Answer(200, testing::KeySet({testing::EcJwk("k", k)}));
  chainedKeyRetriever chain(
      {{"stack", Retriever(hangs.url())}, {"auth-api", Retriever(knows.url())}});
  // The first source gets half the deadline, so the second still answers in time.
  Result<base::crypto::EcPublicKey> got =
      chain.Get(base::Context().WithTimeout(milliseconds(600)), "k");
  // The first source gets 600 / 2 = 300 ms and the last one whatever remains. Without the split,
  // the held source could use up the whole deadline, as its own HTTP timeout is 5 s.
  EXPECT_TRUE(got.ok()) << got.error().Message();
  // Confirms that the held source really was asked first and not skipped.
  EXPECT_EQ(hangs.hits(), 1);
}

}  // namespace
}  // namespace keyward::authn
