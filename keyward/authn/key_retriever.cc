#include "keyward/authn/key_retriever.h"

#include <simdjson.h>

#include "base/json_decode.h"
#include "keyward/authn/jwt.h"

namespace keyward::authn {
namespace {

using base::Code;
using base::Error;
using base::Result;
using base::crypto::EcPublicKey;

const Error& ErrDecodeKeySet() {
  static const Error e =
      base::Errorf(Code::kUnavailable, "{}: unable to decode response", ErrFetchSigningKeys());
  return e;
}

struct Jwk {
  std::string kid, kty, crv, x, y;
};

// Reads {"keys": [ {...}, ... ]}. Members of a key that are not strings are left empty, so
// such a key fails to import and is skipped like any key that is not EC P-256.
Result<std::vector<Jwk>> DecodeKeySet(std::string_view body) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object top;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(top)) return ErrDecodeKeySet();
  std::vector<Jwk> keys;
  bool have_keys = false;
  for (auto field : top) {
    std::string_view name;
    if (field.unescaped_key().get(name)) return ErrDecodeKeySet();
    if (name != "keys") continue;
    simdjson::ondemand::array arr;
    if (field.value().get_array().get(arr)) return ErrDecodeKeySet();
    have_keys = true;
    keys.clear();
    for (auto item : arr) {
      simdjson::ondemand::object obj;
      if (item.get_object().get(obj)) return ErrDecodeKeySet();
      Jwk k;
      for (auto member : obj) {
        std::string_view key;
        if (member.unescaped_key().get(key)) return ErrDecodeKeySet();
        std::string* dst = key == "kid"   ? &k.kid
                           : key == "kty" ? &k.kty
                           : key == "crv" ? &k.crv
                           : key == "x"   ? &k.x
                           : key == "y"   ? &k.y
                                          : nullptr;
        if (dst == nullptr) continue;
        std::string_view text;
        if (!member.value().get_string().get(text)) *dst = std::string(text);
      }
      keys.push_back(std::move(k));
    }
  }
  if (!base::JsonDocumentAtEnd(doc) || !have_keys) return ErrDecodeKeySet();
  return keys;
}

}  // namespace

const Error& ErrFetchSigningKeys() {
  static const Error e = Error::Sentinel("unable to fetch signing keys", Code::kUnavailable);
  return e;
}

DefaultKeyRetriever::DefaultKeyRetriever(std::string url, Options options)
    : url_(std::move(url)), options_(std::move(options)), client_(options_.http), keys_([this] {
        base::ExpiringCache<std::string, Entry>::Options o;
        o.default_ttl = options_.missing_ttl;
        o.sweep_interval = options_.missing_ttl;
        o.clock = options_.clock;
        return o;
      }()) {}

Result<EcPublicKey> DefaultKeyRetriever::Get(const base::Context& ctx, std::string_view kid) {
  const std::string id(kid);
  if (std::optional<Entry> e = keys_.Get(id)) {
    if (e->found) return e->key;
    return ErrUnrecognizedSigningKey();
  }
  Result<bool> fetched = fetches_.Do(ctx, 0, [&]() -> Result<bool> {
    // A fetch that ended between the lookup above and this flight may have brought the key.
    if (keys_.Get(id)) return true;
    return Fetch(ctx);
  });
  if (!fetched.ok()) return fetched.error();
  if (std::optional<Entry> e = keys_.Get(id)) {
    if (e->found) return e->key;
    return ErrUnrecognizedSigningKey();
  }
  // Remember the miss so that tokens naming an unpublished key cost no further fetches.
  keys_.Set(id, Entry{});
  return ErrUnrecognizedSigningKey();
}

Result<bool> DefaultKeyRetriever::Fetch(const base::Context& ctx) {
  base::http::Request req;
  req.url = url_;
  req.headers = {{"Accept", "application/json"}};
  req.max_body_bytes = options_.max_body_bytes;
  Result<base::http::Response> resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    // The text names the failure's kind; the transport error stays inspectable as a cause.
    return Error::WithCauses(Code::kUnavailable,
                             ErrFetchSigningKeys().Message() + ": request error",
                             {ErrFetchSigningKeys(), resp.error()});
  }
  if (resp->status != 200) return ErrFetchSigningKeys();
  if (resp->body_exceeded) return ErrDecodeKeySet();
  ASSIGN_OR_RETURN(std::vector<Jwk> keys, DecodeKeySet(resp->body));
  for (const Jwk& k : keys) {
    if (k.kid.empty()) continue;
    Result<EcPublicKey> key = EcPublicKey::FromJwk(k.kty, k.crv, k.x, k.y);
    if (!key.ok()) continue;  // only EC P-256 keys can verify ES256 tokens
    keys_.Set(k.kid, Entry{true, *key}, base::ExpiringCache<std::string, Entry>::kNever);
  }
  return true;
}

std::string SigningKeysError::SourceDetail() const {
  std::string out;
  for (const SigningKeySourceFailure& f : Sources) {
    if (!out.empty()) out += "; ";
    out += f.Name;
    out += ": ";
    out += f.Cause;
  }
  return out;
}

Result<EcPublicKey> chainedKeyRetriever::Get(const base::Context& ctx, std::string_view kid) {
  auto detail = std::make_shared<SigningKeysError>();
  bool unrecognized = false;
  for (size_t i = 0; i < sources_.size(); ++i) {
    const keySource& src = sources_[i];
    const size_t remaining = sources_.size() - i;
    base::Context sub = ctx;
    if (ctx.Deadline() && remaining > 1) {
      sub = ctx.WithTimeout(ctx.TimeLeft() / static_cast<int64_t>(remaining));
    }
    Result<EcPublicKey> key = src.retriever->Get(sub, kid);
    if (key.ok()) return key;
    unrecognized |= base::Is(key.error(), ErrUnrecognizedSigningKey());
    detail->Sources.push_back({src.name, key.error().Message()});
  }
  detail->sentinel = unrecognized ? ErrUnrecognizedSigningKey() : ErrFetchSigningKeys();
  std::string msg = fmt::format("{} ({})", detail->sentinel.Message(), detail->SourceDetail());
  Error sentinel = detail->sentinel;
  return Error::WithCauses(sentinel.code(), std::move(msg), {sentinel}, std::move(detail));
}

}  // namespace keyward::authn
