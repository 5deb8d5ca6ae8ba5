/*
 * Takes a compact ES256 token apart and judges it in separate steps that the caller puts in order.
 * ParseJws yields the header, the payload and the signature, VerifySignature checks that result
 * against a key, and DecodeClaims and CheckTimes work on the payload. No step calls for the
 * signature check by itself; UnverifiedClaims goes straight from parsing to claims. A Jws views
 * the token's text, so the token must outlive it. Refusals are errors built once on first use, and
 * JSON is read with a parser that belongs to the thread.
 */
#include "keyward/authn/jwt.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json_decode.h"

namespace keyward::authn {
namespace {

using base::Code;
using base::Error;
using base::Errorf;
using base::Result;

const Error& ErrParse() { return ErrMalformedToken(); }

// Being a function-local static, it calls ErrInvalidToken() on first use, so the wrapped sentinel
// exists by then whatever the order of static initialization.
const Error& ErrSignature() {
  static const Error e = Errorf(Code::kUnauthenticated, "{}: invalid signature", ErrInvalidToken());
  return e;
}

const Error& ErrClaims() {
  static const Error e =
      Errorf(Code::kUnauthenticated, "{}: failed to decode claims", ErrInvalidToken());
  return e;
}

// The largest JSON text parsed with the thread's own parser: any header or claims set of a
// token that a verifier reads fits.
constexpr size_t kThreadParserBytes = kMaxTokenBytes;

// The thread's parser for a header or claims set, which then parses without allocating and never
// keeps more than kThreadParserBytes of buffers; a longer text (a token read without
// verification, such as an exchanged access token) gets a parser of its own in `*own`.
simdjson::ondemand::parser& ParserFor(std::string_view json,
                                      std::optional<simdjson::ondemand::parser>* own) {
  // A simdjson parser serves one live document at a time, so a second text must not be parsed on
  // this thread while a document from the first is still being read.
  thread_local simdjson::ondemand::parser parser(kThreadParserBytes);
  return base::BoundedParser(parser, kThreadParserBytes, json.size(), own);
}

// A segment of a compact JWS: unpadded base64url only.
Result<std::string> DecodeSegment(std::string_view seg) {
  // Padding is refused before decoding, so the result does not depend on how the decoder treats
  // "=".
  if (seg.find('=') != std::string_view::npos) return ErrParse();
  Result<std::string> raw = base::crypto::Base64UrlDecode(seg);
  if (!raw.ok()) return ErrParse();
  return std::move(raw).value();
}

// A repeated member replaces the earlier one, even with nothing: "kid":"a" followed by "kid":7
// leaves kid empty.
Result<JwsHeader> DecodeHeader(std::string_view json) {
  // simdjson may read past the end of its input, so the text is copied into a padded buffer, which
  // must live as long as `doc`.
  simdjson::padded_string padded(json);
  // Declared before `doc`, so a parser placed here is destroyed after the document that uses its
  // buffers.
  std::optional<simdjson::ondemand::parser> own;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (ParserFor(json, &own).iterate(padded).get(doc) || doc.get_object().get(obj)) {
    return ErrParse();
  }
  JwsHeader h;
  bool alg_seen = false;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return ErrParse();
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return ErrParse();
    std::string_view text;
    if (key == "alg") {
      if (type != simdjson::ondemand::json_type::string || v.get_string().get(text)) {
        return ErrParse();
      }
      // `text` points into the parser's buffers, which the next parse reuses, so the value is
      // copied out.
      h.alg = std::string(text);
      alg_seen = true;
    } else if (key == "typ") {
      h.typ.reset();
      if (type == simdjson::ondemand::json_type::string) {
        if (v.get_string().get(text)) return ErrParse();
        h.typ = std::string(text);
      }
    } else if (key == "kid") {
      h.kid.clear();
      if (type == simdjson::ondemand::json_type::string) {
        if (v.get_string().get(text)) return ErrParse();
        h.kid = std::string(text);
      }
    } else if (key == "crit") {
      // No header extension is understood, so none may be declared critical.
      return ErrParse();
    }
  }
  // The loop ends at the object's closing brace; only this check notices text after it.
  if (!base::JsonDocumentAtEnd(doc)) return ErrParse();
  // Checked after the loop because members come in any order and the last "alg" counts.
  if (!alg_seen || h.alg != "ES256") return ErrParse();
  return h;
}

// A NumericDate: a JSON number of seconds, fractions dropped.
bool ReadTime(simdjson::ondemand::value v, simdjson::ondemand::json_type type,
              std::optional<int64_t>* out) {
  // A null counts as an absent claim and also undoes an earlier duplicate.
  if (type == simdjson::ondemand::json_type::null) {
    out->reset();
    return true;
  }
  if (type != simdjson::ondemand::json_type::number) return false;
  double d = 0;
  // Casting a double outside int64_t's range is undefined, and 9.2e18 lies just below the limit of
  // about 9.22e18. The cast drops fractions toward zero: 1700000000.9 becomes 1700000000.
  if (v.get_double().get(d) || !std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool ReadString(simdjson::ondemand::value v, simdjson::ondemand::json_type type, std::string* out) {
  if (type == simdjson::ondemand::json_type::null) {
    out->clear();
    return true;
  }
  std::string_view text;
  if (type != simdjson::ondemand::json_type::string || v.get_string().get(text)) return false;
  *out = std::string(text);
  return true;
}

// Walks "act" → "act" → ... collecting each actor's "sub", outermost first. Anything that is
// not an object ends the chain.
void ReadActors(simdjson::ondemand::value v, std::vector<std::string>* out, int depth) {
  // Bounds the recursion on hostile nesting: depths 0 to 32 are read, so at most 33 actors are
  // collected and deeper ones are ignored.
  if (depth > 32) return;
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj)) return;
  std::string sub;
  bool nested = false;
  // Nested actors wait here because "act" may come before "sub": {"act":{"sub":"b"},"sub":"a"}
  // must still give a, b.
  std::vector<std::string> inner;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value fv;
    if (field.unescaped_key().get(key) || field.value().get(fv)) return;
    if (key == "sub") {
      std::string_view text;
      if (!fv.get_string().get(text)) sub = std::string(text);
    } else if (key == "act") {
      inner.clear();
      ReadActors(fv, &inner, depth + 1);
      nested = true;
    }
  }
  // An actor without a string "sub" adds an empty string, so an entry's index stays its nesting
  // depth.
  out->push_back(std::move(sub));
  if (nested) out->insert(out->end(), inner.begin(), inner.end());
}

}  // namespace

const Error& ErrInvalidToken() {
  static const Error e = Error::Sentinel("invalid token", Code::kUnauthenticated);
  return e;
}

const Error& ErrMalformedToken() {
  static const Error e =
      Errorf(Code::kUnauthenticated, "{}: failed to parse as jwt token", ErrInvalidToken());
  return e;
}

const Error& ErrUnrecognizedSigningKey() {
  static const Error e =
      Errorf(Code::kUnauthenticated, "{}: unrecognized signing key", ErrInvalidToken());
  return e;
}

Result<Jws> ParseJws(std::string_view token) {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return ErrParse();
  size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are accepted.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return ErrParse();
  }
  Jws jws;
  // The signature covers the encoded text, so this is the token's own bytes, not a re-encoding.
  // For "aaa.bbb.ccc" the dots are at 3 and 7, giving "aaa.bbb" here and "bbb" as the payload
  // segment.
  jws.signing_input = token.substr(0, dot2);
  ASSIGN_OR_RETURN(std::string header_json, DecodeSegment(token.substr(0, dot1)));
  ASSIGN_OR_RETURN(jws.header, DecodeHeader(header_json));
  ASSIGN_OR_RETURN(jws.payload, DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSIGN_OR_RETURN(jws.signature, DecodeSegment(token.substr(dot2 + 1)));
  return jws;
}

Error VerifySignature(const Jws& jws, const base::crypto::EcPublicKey& key) {
  // The algorithm is checked again because a Jws is a plain struct that need not come from
  // ParseJws.
  if (jws.header.alg != "ES256" || !key.VerifyEs256(jws.signing_input, jws.signature)) {
    return ErrSignature();
  }
  return {};
}

// Unknown members are skipped, and absent ones keep their defaults, so a missing string claim
// looks the same as an empty or null one.
Result<Claims> DecodeClaims(std::string_view json) {
  simdjson::padded_string padded(json);
  std::optional<simdjson::ondemand::parser> own;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (ParserFor(json, &own).iterate(padded).get(doc) || doc.get_object().get(obj)) {
    return ErrClaims();
  }
  Claims c;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return ErrClaims();
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return ErrClaims();
    bool ok = true;
    if (key == "sub") {
      ok = ReadString(v, type, &c.subject);
    } else if (key == "exp") {
      ok = ReadTime(v, type, &c.expiry);
    } else if (key == "nbf") {
      ok = ReadTime(v, type, &c.not_before);
    } else if (key == "iat") {
      ok = ReadTime(v, type, &c.issued_at);
    } else if (key == "namespace") {
      ok = ReadString(v, type, &c.ns);
    } else if (key == "username") {
      ok = ReadString(v, type, &c.username);
    } else if (key == "name") {
      ok = ReadString(v, type, &c.name);
    } else if (key == "act") {
      // Unlike the other claims, an "act" that is not an object does not fail the set; it just
      // yields no actors.
      c.actor_subjects.clear();
      ReadActors(v, &c.actor_subjects, 0);
    }
    if (!ok) return ErrClaims();
  }
  if (!base::JsonDocumentAtEnd(doc)) return ErrClaims();
  return c;
}

base::SystemTime FromUnixSeconds(int64_t unix) {
  // Seconds outside the clock's range saturate instead of overflowing, a day short of its
  // ends so that a leeway added to or taken from the result stays inside it too.
  constexpr int64_t kHeadroom = std::chrono::seconds(std::chrono::days(1)).count();
  // With a clock that counts nanoseconds the maximum is 9223372036 s, so kMax is 9223285636.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(base::SystemTime::duration::max()).count() -
      kHeadroom;
  // The clamp must come before the conversion, where scaling seconds to the clock's unit could
  // overflow.
  return base::SystemTime(std::chrono::seconds(std::clamp(unix, -kMax, kMax)));
}

// The first failing check decides the error. Bounds are inclusive: with a leeway of 60 s, an
// expiry of 1000 passes up to 1060 and a not-before of 1000 passes from 940.
Error CheckTimes(const Claims& claims, base::SystemTime now, std::chrono::seconds leeway) {
  auto at = FromUnixSeconds;
  if (claims.expiry && at(*claims.expiry) < now - leeway) {
    static const Error e = Errorf(Code::kUnauthenticated, "{}: expired token", ErrInvalidToken());
    return e;
  }
  if (claims.not_before && now + leeway < at(*claims.not_before)) {
    static const Error e =
        Errorf(Code::kUnauthenticated, "{}: token not valid yet", ErrInvalidToken());
    return e;
  }
  if (claims.issued_at && now + leeway < at(*claims.issued_at)) {
    static const Error e =
        Errorf(Code::kUnauthenticated, "{}: token issued in the future", ErrInvalidToken());
    return e;
  }
  return {};
}

// The header must still name ES256, but no times are checked, so the claims of an expired token
// are returned too.
Result<Claims> UnverifiedClaims(std::string_view token) {
  ASSIGN_OR_RETURN(Jws jws, ParseJws(token));
  return DecodeClaims(jws.payload);
}

}  // namespace keyward::authn
