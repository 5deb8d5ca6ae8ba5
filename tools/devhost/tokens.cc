/*
 * Makes and checks compact JWTs signed with ES256, and publishes the public keys as a JWK set.
 * SignJwt puts a key id in the header, and VerifyJwt hands that id to the caller's lookup to get
 * the public key. Verification goes from form to header, key, signature and then times, and the
 * first failure is returned as an unauthenticated error.
 */
#include "tools/devhost/tokens.h"

#include <openssl/rand.h>

#include <charconv>

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

namespace crypto = base::crypto;

base::Error InvalidToken(std::string_view why) {
  return base::Errorf(base::Code::kUnauthenticated, "invalid token: {}", why);
}

// Splits a compact token into its three parts.
bool SplitToken(std::string_view token, std::string_view parts[3]) {
  // Exactly two dots are required. For "a.bc.d" they are at 1 and 4, so the middle part is
  // substr(2, 2), "bc". The parts are views into `token`, which must outlive them, and a part may
  // be empty.
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  parts[0] = token.substr(0, first);
  parts[1] = token.substr(first + 1, second - first - 1);
  parts[2] = token.substr(second + 1);
  return true;
}

// `what` names the part in the error text. Valid JSON that is not an object, such as an array, is
// refused too, so callers can look up members directly.
base::Result<Json> DecodePart(std::string_view part, std::string_view what) {
  auto raw = crypto::Base64UrlDecode(part);
  if (!raw.ok()) return InvalidToken(fmt::format("{} is not base64url", what));
  auto json = ParseJson(*raw);
  if (!json.ok() || !json->is_object()) {
    return InvalidToken(fmt::format("{} is not a JSON object", what));
  }
  return std::move(json).value();
}

// A numeric claim as whole seconds; absent or not a number gives nothing.
std::optional<int64_t> SecondsClaim(const Json& claims, std::string_view name) {
  const Json* v = claims.Find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->text();
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: for "1500.7" the integer parse succeeds but stops at the dot,
  // so the value is read again as a double and cut to 1500.
  if (ec == std::errc() && ptr == text.data() + text.size()) return out;
  double d = 0;
  auto [dptr, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (dec != std::errc() || dptr != text.data() + text.size()) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t UnixSeconds(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<SigningKey> NewSigningKey(std::string kid) {
  ASSIGN_OR_RETURN(crypto::EcPrivateKey key, crypto::EcPrivateKey::Generate());
  return SigningKey{std::move(kid), std::move(key)};
}

// Contains the public coordinates x and y only; the private part of the key is never written here.
Json PublicJwk(const SigningKey& key) {
  return Json::Object({
      {"kty", Json::String("EC")},
      {"crv", Json::String("P-256")},
      {"kid", Json::String(key.kid)},
      {"use", Json::String("sig")},
      {"alg", Json::String("ES256")},
      {"x", Json::String(key.key.JwkX())},
      {"y", Json::String(key.key.JwkY())},
  });
}

std::string JwksJson(const std::vector<SigningKey>& keys) {
  Json list = Json::Array();
  for (const SigningKey& k : keys) list.items().push_back(PublicJwk(k));
  return Json::Object({{"keys", std::move(list)}}).Encode();
}

base::Result<std::string> SignJwt(const SigningKey& key, const Json& claims,
                                  const JwtOptions& opts) {
  Json header = Json::Object({{"alg", Json::String(opts.alg)}});
  // A kid in the options wins over the key's own, even when it is empty; an empty one leaves the
  // header without "kid", which VerifyJwt refuses.
  std::string kid = opts.kid.value_or(key.kid);
  if (!kid.empty()) header.Set("kid", Json::String(kid));
  if (opts.typ) header.Set("typ", Json::String(*opts.typ));
  std::string signing_input =
      crypto::Base64UrlEncode(header.Encode()) + "." + crypto::Base64UrlEncode(claims.Encode());
  std::string signature;
  if (opts.alg == "ES256") {
    ASSIGN_OR_RETURN(signature, key.key.SignEs256(signing_input));
  } else {
    // For any other algorithm name the signature is 64 random bytes, the length of a real ES256
    // signature, so the token is well formed but VerifyJwt rejects it.
    signature.resize(64);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(signature.data()),
                   static_cast<int>(signature.size())) != 1) {
      return base::Error::New(base::Code::kInternal, "random bytes for a bogus signature");
    }
  }
  return signing_input + "." + crypto::Base64UrlEncode(signature);
}

// Reads the claims without looking at the signature, the header or the times, so the result is
// only what the token says about itself.
base::Result<Json> DecodeJwtClaims(std::string_view token) {
  std::string_view parts[3];
  if (!SplitToken(token, parts)) return InvalidToken("not three dot-separated parts");
  return DecodePart(parts[1], "payload");
}

base::Result<VerifiedJwt> VerifyJwt(std::string_view token, const KeyLookup& lookup,
                                    base::SystemTime now, std::chrono::seconds leeway) {
  std::string_view parts[3];
  if (!SplitToken(token, parts)) return InvalidToken("not three dot-separated parts");
  ASSIGN_OR_RETURN(Json header, DecodePart(parts[0], "header"));
  // Checked before the key lookup, so a token naming another algorithm gets no further.
  if (header.StringAt("alg") != "ES256") return InvalidToken("algorithm is not ES256");
  if (const Json* typ = header.Find("typ");
      typ != nullptr && !(typ->is_string() && typ->text() == "jwt")) {
    return InvalidToken("type is not jwt");
  }
  std::string kid = header.StringAt("kid");
  if (kid.empty()) return InvalidToken("no key id");
  std::optional<crypto::EcPublicKey> key = lookup(kid);
  if (!key) return InvalidToken("unknown key id");
  auto signature = crypto::Base64UrlDecode(parts[2]);
  if (!signature.ok()) return InvalidToken("signature is not base64url");
  // The signature covers the encoded text as received, header, dot and payload. Encoding the
  // parsed JSON again could give different bytes.
  std::string signing_input(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  if (!key->VerifyEs256(signing_input, *signature)) return InvalidToken("bad signature");
  // The payload is decoded only once the signature over it has been verified.
  ASSIGN_OR_RETURN(Json claims, DecodePart(parts[1], "payload"));

  const int64_t now_s = UnixSeconds(now);
  const int64_t slack = leeway.count();
  std::optional<int64_t> exp = SecondsClaim(claims, "exp");
  if (!exp) return InvalidToken("no exp claim");
  // The leeway favours the token: with exp 1000 and a leeway of 60 it is accepted up to and
  // including 1060.
  if (now_s > *exp + slack) return InvalidToken("expired");
  // The same leeway the other way: with nbf 1000 and 60 seconds, the token is accepted from 940
  // on.
  if (auto nbf = SecondsClaim(claims, "nbf"); nbf && now_s + slack < *nbf) {
    return InvalidToken("not valid yet");
  }
  if (auto iat = SecondsClaim(claims, "iat"); iat && now_s + slack < *iat) {
    return InvalidToken("issued in the future");
  }
  return VerifiedJwt{std::move(header), std::move(claims)};
}

}  // namespace devhost
