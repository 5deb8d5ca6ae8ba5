// Runs under ThreadSanitizer.
#include "keyward/authn/verifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/memory_testing.h"
#include "keyward/authn/test_tokens.h"

namespace keyward::authn {
namespace {

using base::Error;
using base::Result;
using base::crypto::EcPrivateKey;
using base::crypto::EcPublicKey;
using testing::Compact;
using testing::SignedToken;

// Builds signed tokens in memory and checks what `Verifier::Verify` and the time and claims
// helpers beneath it answer. A fixture publishes one key as "k1" through a retriever that counts
// lookups, and holds a fake clock at `kVerifyNow`. Table tests compare both the exact error text
// and the lookup count, because two refusals with the same text can come from different steps.
// Tests that reuse one `Verifier` across calls read the same count to tell a remembered token from
// a freshly verified one. Rewording an error, or moving a check across the key lookup, therefore
// fails here.
constexpr int64_t kVerifyNow = 1'800'000'000;

// Keys by id, counting lookups: shows which checks come before the key lookup and when a
// remembered token skips it.
class StaticKeys final : public KeyRetriever {
 public:
  void Add(std::string kid, const EcPublicKey& key) { keys_.emplace_back(std::move(kid), key); }
  // Counts before searching, so an unknown id is a lookup too. It reads `keys_` without a lock,
  // which holds only while every `Add` happens before threads start verifying.
  Result<EcPublicKey> Get(const base::Context&, std::string_view kid) override {
    ++lookups;
    for (const auto& [id, key] : keys_) {
      if (id == kid) return key;
    }
    // The same error `Verify` gives for a missing or overlong key id, so the text alone cannot
    // tell the two apart; the count can, 1 from here and 0 from there.
    return ErrUnrecognizedSigningKey();
  }
  // Atomic because the concurrency test reaches `Get` from eight threads at once.
  std::atomic<int> lookups{0};

 private:
  std::vector<std::pair<std::string, EcPublicKey>> keys_;  // set before use, then read-only
};

// Builds a compact token whose third segment is an HMAC-SHA256, keyed with `secret`, over the
// first two segments as encoded. The MAC is correct for its header, so a refusal has to come from
// the algorithm and not from a broken signature.
std::string Hs256(std::string_view secret, std::string_view header, std::string_view payload) {
  std::string input =
      base::crypto::Base64UrlEncode(header) + "." + base::crypto::Base64UrlEncode(payload);
  unsigned char mac[32];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
            &len);
  return input + "." +
         base::crypto::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

// `extra` is spliced in just before the closing brace, so it must be empty or start with a comma.
// The doubled braces are how fmt writes literal ones. By default the token expires at 1800000300
// and was issued at 1799999990, so it is valid at `kVerifyNow`.
std::string ClaimsJson(std::string_view extra = "") {
  return fmt::format(R"({{"sub":"u1","exp":{},"iat":{},"namespace":"stacks-1"{}}})",
                     kVerifyNow + 300, kVerifyNow - 10, extra);
}

// Holds what a verifier borrows or shares: the keys, the retriever and the clock. Only `key` is
// published; `other` signs tokens that are well formed and name "k1" but do not match its public
// key.
struct VerifierFixture {
  VerifierFixture()
      : key(EcPrivateKey::Generate().value()), other(EcPrivateKey::Generate().value()) {
    keys->Add("k1", key.PublicKey());
  }
  // Each call gives a verifier with an empty memory, while the retriever and its counter stay
  // shared. The mutex makes `Verifier` neither copyable nor movable, so the result has to be built
  // directly in the return statement.
  Verifier Make(size_t capacity = 100) const {
    Verifier::Options o;
    o.keys = keys;
    // A plain pointer into the fixture: the fixture must outlive the verifiers it makes, and
    // advancing `clock` changes the time they see.
    o.clock = &clock;
    o.cache_capacity = capacity;
    return Verifier(o);
  }
  EcPrivateKey key, other;
  std::shared_ptr<StaticKeys> keys = std::make_shared<StaticKeys>();
  base::FakeClock clock{base::SystemTime(std::chrono::seconds(kVerifyNow))};
};

TEST(VerifierTest, OnlyWellFormedEs256TokensWithTypeAndKnownKeyPass) {
  VerifierFixture f;
  const std::string good_header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  const std::string good = SignedToken(f.key, good_header, ClaimsJson());
  // The raw x coordinate of the public key, used below as an HMAC secret.
  const std::string public_x = base::crypto::Base64UrlDecode(f.key.JwkX()).value();
  std::string tampered = good;
  {
    // The same signature over other claims.
    size_t d1 = good.find('.'), d2 = good.rfind('.');
    // The first piece keeps the header with its dot and the last one starts at the second dot, so
    // only the claims differ from `good`.
    tampered = good.substr(0, d1 + 1) +
               base::crypto::Base64UrlEncode(R"({"sub":"admin","exp":1900000000})") +
               good.substr(d2);
  }
  const std::string sig = good.substr(good.rfind('.') + 1);
  // Dropping one of the 64 signature bytes leaves 63, which encode to exactly 84 characters. The
  // segment is still valid base64url, so the refusal comes from the signature's length and not
  // from decoding.
  const std::string short_sig =
      good.substr(0, good.rfind('.') + 1) +
      base::crypto::Base64UrlEncode(base::crypto::Base64UrlDecode(sig).value().substr(0, 63));

  struct Case {
    const char* name;
    std::string token;
    const char* error;  // null: accepted
    // Key lookups expected: 0 when the token is refused before the retriever is asked, 1 when the
    // refusal or acceptance comes after it.
    int lookups;
  };
  const Case cases[] = {
      {"valid", good, nullptr, 1},
      {"alg none", Compact(R"({"alg":"none","typ":"jwt","kid":"k1"})", ClaimsJson(), ""),
       "invalid token: failed to parse as jwt token", 0},
      {"HS256 keyed with the public key",
       Hs256(public_x, R"({"alg":"HS256","typ":"jwt","kid":"k1"})", ClaimsJson()),
       "invalid token: failed to parse as jwt token", 0},
      {"RS256",
       Compact(R"({"alg":"RS256","typ":"jwt","kid":"k1"})", ClaimsJson(), std::string(256, 'r')),
       "invalid token: failed to parse as jwt token", 0},
      {"ES384", SignedToken(f.key, R"({"alg":"ES384","typ":"jwt","kid":"k1"})", ClaimsJson()),
       "invalid token: failed to parse as jwt token", 0},
      {"alg in lower case",
       SignedToken(f.key, R"({"alg":"es256","typ":"jwt","kid":"k1"})", ClaimsJson()),
       "invalid token: failed to parse as jwt token", 0},
      {"no alg", SignedToken(f.key, R"({"typ":"jwt","kid":"k1"})", ClaimsJson()),
       "invalid token: failed to parse as jwt token", 0},
      {"critical extension",
       SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"k1","crit":["b64"]})", ClaimsJson()),
       "invalid token: failed to parse as jwt token", 0},
      {"two segments", good.substr(0, good.rfind('.')),
       "invalid token: failed to parse as jwt token", 0},
      {"four segments", good + ".x", "invalid token: failed to parse as jwt token", 0},
      {"padded segment", good + "=", "invalid token: failed to parse as jwt token", 0},
      {"header not JSON", Compact("{alg:ES256}", ClaimsJson(), "s"),
       "invalid token: failed to parse as jwt token", 0},
      {"empty", "", "invalid token: failed to parse as jwt token", 0},
      {"typ JWT in upper case",
       SignedToken(f.key, R"({"alg":"ES256","typ":"JWT","kid":"k1"})", ClaimsJson()),
       "invalid token: invalid token type", 0},
      {"no typ", SignedToken(f.key, R"({"alg":"ES256","kid":"k1"})", ClaimsJson()),
       "invalid token: invalid token type", 0},
      {"typ not text", SignedToken(f.key, R"({"alg":"ES256","typ":1,"kid":"k1"})", ClaimsJson()),
       "invalid token: invalid token type", 0},
      {"no kid", SignedToken(f.key, R"({"alg":"ES256","typ":"jwt"})", ClaimsJson()),
       "invalid token: unrecognized signing key", 0},
      {"empty kid", SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":""})", ClaimsJson()),
       "invalid token: unrecognized signing key", 0},
      {"unknown kid", SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"k9"})", ClaimsJson()),
       "invalid token: unrecognized signing key", 1},
      {"signed by another key", SignedToken(f.other, good_header, ClaimsJson()),
       "invalid token: invalid signature", 1},
      {"claims changed after signing", tampered, "invalid token: invalid signature", 1},
      {"63-byte signature", short_sig, "invalid token: invalid signature", 1},
      {"exp as text", SignedToken(f.key, good_header, R"({"sub":"u1","exp":"1900000000"})"),
       "invalid token: failed to decode claims", 1},
      {"claims not JSON", SignedToken(f.key, good_header, "sub=u1"),
       "invalid token: failed to decode claims", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new verifier per row keeps the expected count independent of what earlier rows left in
    // memory; the shared counter has to be reset by hand.
    Verifier v = f.Make();
    f.keys->lookups = 0;
    Result<authn::Claims> got = v.Verify(base::Context(), c.token);
    EXPECT_EQ(f.keys->lookups.load(), c.lookups);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->subject, "u1");
      EXPECT_EQ(got->ns, "stacks-1");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
    // Equal text would not prove the error wraps `ErrInvalidToken()`, so the chain is checked as
    // well.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidToken()));
  }
}

// A token signed by `key` whose text is exactly `length` bytes long, grown by a claim and a
// header member of filler.
std::string SignedTokenOfLength(const EcPrivateKey& key, size_t length) {
  // Rounds 4n/3 up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  auto encoded = [](size_t n) { return (4 * n + 2) / 3; };  // unpadded base64url
  constexpr size_t kSignature = 86;                         // 64 bytes encoded
  // Growing the claims alone skips some lengths: 3 bytes encode to 4 characters but 4 bytes to 6,
  // so 5 is not reached. A header one byte longer shifts the total by one or two characters and
  // brings the skipped length within reach.
  for (size_t header_fill = 0; header_fill < 3; ++header_fill) {
    const std::string header = fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"k1","x":"{}"}})",
                                           std::string(header_fill, 'h'));
    for (size_t fill = 0;; ++fill) {
      const std::string claims = ClaimsJson(fmt::format(R"(,"fill":"{}")", std::string(fill, 'f')));
      // The two single characters are the dots between segments. The size is worked out ahead so
      // that a signature is made just for the candidate that fits.
      const size_t size = encoded(header.size()) + 1 + encoded(claims.size()) + 1 + kSignature;
      if (size == length) return SignedToken(key, header, claims);
      // The only way out of the inner loop without a match: the size grows with `fill`, so once
      // past `length` no longer filler can fit.
      if (size > length) break;
    }
  }
  // `ADD_FAILURE` records the failure and carries on, which a function returning a value needs;
  // the fatal gtest macros compile only where the return type is void.
  ADD_FAILURE() << "no token of " << length << " bytes";
  return "";
}

TEST(VerifierTest, LongTokensAndKeyIdsAreRefusedBeforeAnyLookup) {
  VerifierFixture f;
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // null: accepted
    int lookups;
  };
  // Rows sit on both sides of each bound. The 1 MiB key id makes the whole token too long, so it
  // fails as a malformed token before its key id is examined.
  const Case cases[] = {
      {"token of the longest length", SignedTokenOfLength(f.key, kMaxTokenBytes), nullptr, 1},
      {"token one byte shorter", SignedTokenOfLength(f.key, kMaxTokenBytes - 1), nullptr, 1},
      {"token one byte longer", SignedTokenOfLength(f.key, kMaxTokenBytes + 1),
       "invalid token: failed to parse as jwt token", 0},
      {"token of 1 MiB",
       SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"k1"})",
                   ClaimsJson(fmt::format(R"(,"fill":"{}")", std::string(1 << 20, 'f')))),
       "invalid token: failed to parse as jwt token", 0},
      {"kid of the longest length",
       SignedToken(f.key,
                   fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"{}"}})",
                               std::string(kMaxKeyIdBytes, 'k')),
                   ClaimsJson()),
       "invalid token: unrecognized signing key", 1},
      {"kid one byte longer",
       SignedToken(f.key,
                   fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"{}"}})",
                               std::string(kMaxKeyIdBytes + 1, 'k')),
                   ClaimsJson()),
       "invalid token: unrecognized signing key", 0},
      {"kid of 1 MiB",
       Compact(
           fmt::format(R"({{"alg":"ES256","typ":"jwt","kid":"{}"}})", std::string(1 << 20, 'k')),
           ClaimsJson(), std::string(64, 's')),
       "invalid token: failed to parse as jwt token", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier v = f.Make();
    f.keys->lookups = 0;
    Result<authn::Claims> got = v.Verify(base::Context(), c.token);
    // For the two key ids around the bound this is the deciding check: both give "unrecognized
    // signing key", but the longest permitted one reaches the retriever and the next one does not.
    EXPECT_EQ(f.keys->lookups.load(), c.lookups);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidToken()));
  }
}

// Each segment's last character carries bits that encode nothing; only the spelling with those
// bits clear is the token, so a token cannot be respelled into other verified-cache entries.
TEST(VerifierTest, ASignedTokenHasExactlyOneAcceptedSpelling) {
  VerifierFixture f;
  // The extra member sets the payload's length: 76 bytes encode to 102 characters, which leaves
  // unused bits at the end. Without it the payload is 69 bytes, a multiple of three, and its 92
  // characters would have none.
  const std::string token =
      SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"k1"})", ClaimsJson(R"(,"j":12)"));
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  Verifier v = f.Make();
  ASSERT_TRUE(v.Verify(base::Context(), token).ok());
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t end : {d1, d2, token.size()}) {
    // `end` is one past the segment's last character; `start` is 0 for the first segment and
    // otherwise one past the preceding dot.
    const size_t start = end == d1 ? 0 : end == d2 ? d1 + 1 : d2 + 1;
    SCOPED_TRACE(fmt::format("segment ending at {}", end));
    // The segment's length leaves unused bits in its last character.
    ASSERT_NE((end - start) % 4, 0u);
    int accepted = 0;
    for (char last : kAlphabet) {
      std::string respelled = token;
      respelled[end - 1] = last;
      // The original is already remembered, but the memory is keyed by a digest of the whole text,
      // so each other spelling misses it and goes through full verification.
      if (v.Verify(base::Context(), respelled).ok()) {
        ++accepted;
        EXPECT_EQ(respelled, token);
      }
    }
    // The signature's 86 characters end in one with four unused bits, so 16 of the 64 letters
    // would decode to the same bytes if those bits were ignored. Changing the first two segments
    // also breaks the signature, which covers their text; in the third, strict decoding alone
    // makes the count 1.
    EXPECT_EQ(accepted, 1);
  }
}

// Times at and near the ends of the 64-bit range compare without overflowing (the undefined-
// behaviour sanitizer checks the arithmetic), and saturate rather than wrap.
TEST(VerifierTest, TimesAtTheEndsOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const base::SystemTime now{std::chrono::seconds(kVerifyNow)};
  const std::chrono::seconds leeway{60};
  for (int64_t t : {kMax, kMax - 1, kMax - 60, kMin, kMin + 1, kMin + 60}) {
    SCOPED_TRACE(t);
    const base::SystemTime at = FromUnixSeconds(t);
    // A day of leeway either way stays inside the clock's range and keeps the order.
    EXPECT_LT(at - std::chrono::hours(24), at + std::chrono::hours(24));
    // Every value in the list lies near one end of the range, so its sign settles the outcome: a
    // far-future time passes as an expiry and fails as a start or issue time, and a far-past one
    // does the reverse.
    const bool future = t > 0;
    // Each `Claims` sets a single time, so a result can be traced to that one check.
    Claims exp;
    exp.expiry = t;
    EXPECT_EQ(CheckTimes(exp, now, leeway).ok(), future);
    Claims nbf;
    nbf.not_before = t;
    EXPECT_EQ(CheckTimes(nbf, now, leeway).ok(), !future);
    Claims iat;
    iat.issued_at = t;
    EXPECT_EQ(CheckTimes(iat, now, leeway).ok(), !future);
  }
  EXPECT_LT(FromUnixSeconds(kMax - 1), FromUnixSeconds(kMax) + std::chrono::hours(24));
  EXPECT_EQ(FromUnixSeconds(kMax), FromUnixSeconds(kMax - 1));  // saturated
  EXPECT_EQ(FromUnixSeconds(kVerifyNow), now);

  // Remembered tokens expiring near the end of the range are weighed for eviction when the
  // memory is full: a second token into a memory of one, a second later.
  VerifierFixture f;
  Verifier one = f.Make(1);
  const std::string header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  // The first token fills the memory of one. The next two arrive when it is full, so `Remember`
  // compares the stored expiry, 9.2e18 and then 9.19e18, with the current time less the leeway.
  for (const char* exp : {"9.2e18", "9.19e18", "-9.2e18"}) {
    SCOPED_TRACE(exp);
    // `Remember` scans for expired entries at most once a second, so the clock must move on for
    // each insertion to be able to scan.
    f.clock.Advance(std::chrono::seconds(2));
    Result<Claims> got = one.Verify(
        base::Context(), SignedToken(f.key, header, fmt::format(R"({{"exp":{}}})", exp)));
    // The negative expiry is long past, so that token alone is refused, though only after its
    // signature checked out.
    EXPECT_EQ(got.ok(), exp[0] != '-');
  }
}

// A thread that once read a long token keeps no buffers sized for it: parsers for longer texts
// than a verifier reads are the call's own.
TEST(VerifierTest, ReadingALongTokenLeavesNoBuffersOnTheThread) {
  VerifierFixture f;
  const std::string header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  const std::string small = SignedToken(f.key, header, ClaimsJson());
  const std::string large = SignedToken(
      f.key, header, ClaimsJson(fmt::format(R"(,"fill":"{}")", std::string(4 << 20, 'f'))));
  size_t before = 0, after = 0;
  // A thread of its own starts without buffers left by earlier tests.
  std::thread reader([&] {
    // Reading a small token first lets whatever the thread does keep be allocated before the
    // baseline is taken.
    ASSERT_TRUE(UnverifiedClaims(small).ok());
    before = base::testing::LiveHeapBytes();
    // `Verify` refuses a token this long outright, so the claims are read through
    // `UnverifiedClaims`, which accepts it.
    Result<Claims> claims = UnverifiedClaims(large);
    EXPECT_TRUE(claims.ok());
    EXPECT_EQ(claims->subject, "u1");
    // Replaces the long token's result, so that what it held is not counted in `after`.
    claims = UnverifiedClaims(small);
    after = base::testing::LiveHeapBytes();
  });
  reader.join();
  // The join makes both plain counters readable here. The 256 KiB allowance absorbs small
  // differences yet is far below the 4 MiB of filler, so one kept buffer of that size would fail.
  EXPECT_LT(after, before + (256u << 10)) << "before " << before << ", after " << after;
}

TEST(VerifierTest, TimeClaimsWithSixtySecondsLeeway) {
  struct Case {
    const char* name;
    std::string claims;
    const char* error;
  };
  // Makes claims with one time member, `offset` seconds from the fake clock's present.
  auto claims = [](std::string_view member, int64_t offset) {
    return fmt::format(R"({{"sub":"u1","{}":{}}})", member, kVerifyNow + offset);
  };
  // The leeway is inclusive: 60 seconds off passes and 61 fails, for all three claims. The
  // fractional expiry, 1799999940.9, must decode as a number, and it stays within the leeway even
  // if cut to 1799999940.
  const Case cases[] = {
      {"expired 30 s ago", claims("exp", -30), nullptr},
      {"expired 60 s ago", claims("exp", -60), nullptr},
      {"expired 61 s ago", claims("exp", -61), "invalid token: expired token"},
      {"expired 90 s ago", claims("exp", -90), "invalid token: expired token"},
      {"valid from 60 s on", claims("nbf", 60), nullptr},
      {"valid from 61 s on", claims("nbf", 61), "invalid token: token not valid yet"},
      {"issued 60 s ahead", claims("iat", 60), nullptr},
      {"issued 61 s ahead", claims("iat", 61), "invalid token: token issued in the future"},
      {"fractional exp", R"({"sub":"u1","exp":)" + std::to_string(kVerifyNow - 60) + ".9}",
       nullptr},
      {"far-future exp", R"({"sub":"u1","exp":9.0e18})", nullptr},
      {"no time claims", R"({"sub":"u1"})", nullptr},
  };
  VerifierFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<authn::Claims> got = f.Make().Verify(
        base::Context(), SignedToken(f.key, R"({"alg":"ES256","typ":"jwt","kid":"k1"})", c.claims));
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidToken()));
    }
  }
}

TEST(VerifierTest, RememberedTokensSkipTheKeyButNotTheClock) {
  VerifierFixture f;
  const std::string header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  const std::string token = SignedToken(f.key, header, ClaimsJson());
  Verifier v = f.Make();
  ASSERT_TRUE(v.Verify(base::Context(), token).ok());
  ASSERT_TRUE(v.Verify(base::Context(), token).ok());
  // Two successful calls but one lookup: the second was answered from memory.
  EXPECT_EQ(f.keys->lookups.load(), 1);

  // Past its expiry and the leeway the remembered token is refused like a fresh one.
  f.clock.Advance(std::chrono::seconds(300 + 61));
  // The token expires 300 seconds after the start and the clock now stands at 361, one second
  // beyond the leeway.
  Result<authn::Claims> late = v.Verify(base::Context(), token);
  EXPECT_EQ(late.error().Message(), "invalid token: expired token");
  EXPECT_EQ(f.keys->lookups.load(), 1);

  // A token that is not valid yet becomes valid on the clock, without a second lookup.
  const std::string early = SignedToken(
      f.key, header, fmt::format(R"({{"sub":"u2","nbf":{}}})", kVerifyNow + 300 + 61 + 120));
  // The start time is 481 and the clock is at 361, so it is 120 seconds ahead, twice the leeway.
  // The refusal comes after the claims were remembered, which is what the next call relies on.
  EXPECT_EQ(v.Verify(base::Context(), early).error().Message(),
            "invalid token: token not valid yet");
  f.clock.Advance(std::chrono::seconds(120));
  EXPECT_TRUE(v.Verify(base::Context(), early).ok());
  // One lookup for each distinct token. Remembering only after the time checks would make this 3.
  EXPECT_EQ(f.keys->lookups.load(), 2);
}

TEST(VerifierTest, MemoryIsBounded) {
  VerifierFixture f;
  const std::string header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  const std::string a = SignedToken(f.key, header, ClaimsJson(R"(,"jti":"a")"));
  const std::string b = SignedToken(f.key, header, ClaimsJson(R"(,"jti":"b")"));
  Verifier one = f.Make(1);
  // With room for one, `b` pushes out `a`, so the third call must fetch the key again.
  for (const std::string* t : {&a, &b, &a}) ASSERT_TRUE(one.Verify(base::Context(), *t).ok());
  EXPECT_EQ(f.keys->lookups.load(), 3);
  f.keys->lookups = 0;
  // Zero turns remembering off. `Remember` returns early for it; otherwise a size of 0 would count
  // as full and it would erase from an empty map.
  Verifier none = f.Make(0);
  for (const std::string* t : {&a, &a}) ASSERT_TRUE(none.Verify(base::Context(), *t).ok());
  EXPECT_EQ(f.keys->lookups.load(), 2);
}

TEST(VerifierTest, ConcurrentVerificationsShareTheMemory) {
  VerifierFixture f;
  const std::string header = R"({"alg":"ES256","typ":"jwt","kid":"k1"})";
  std::vector<std::string> tokens;
  tokens.reserve(4);
  for (int i = 0; i < 4; ++i) {
    tokens.push_back(SignedToken(f.key, header, ClaimsJson(fmt::format(R"(,"jti":"{}")", i))));
  }
  // Names "k1" but is signed by the other key. Claims are remembered only after the signature
  // passes, so repeating this token never gets it accepted.
  const std::string forged = SignedToken(f.other, header, ClaimsJson());
  Verifier v = f.Make(2);  // smaller than the token set, so threads also evict
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest may be
    // references, since every thread is joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Starting at `t` staggers the threads over the four tokens, so they mix hits, insertions
        // and evictions on the same map.
        if (v.Verify(base::Context(), tokens[(t + i) % tokens.size()]).ok()) ++accepted;
        if (!v.Verify(base::Context(), forged).ok()) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 50 rounds: eviction may cost a repeated verification but must not change an
  // answer.
  EXPECT_EQ(accepted.load(), 400);
  EXPECT_EQ(refused.load(), 400);
}

}  // namespace
}  // namespace keyward::authn
