#include "keyward/authn/key_retriever.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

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
    : url_(std::move(url)), options_(std::move(options)), client_(options_.http) {}

Result<EcPublicKey> DefaultKeyRetriever::Get(const base::Context& ctx, std::string_view kid) {
  // Verifiers refuse such ids before asking; refusing them here too keeps them out of memory
  // whoever asks.
  if (kid.empty() || kid.size() > kMaxKeyIdBytes) return ErrUnrecognizedSigningKey();
  const std::string id(kid);
  if (std::optional<Result<EcPublicKey>> known = Known(id)) return std::move(*known);
  Result<Fetched> fetched =
      fetches_.Do(ctx, 0, [&]() -> Result<Fetched> { return FetchUnlessRecent(ctx); });
  if (!fetched.ok()) return fetched.error();
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  // Only a fetch made for this lookup shows the id is missing; one that ended before it may
  // predate the key, so the id gets its own fetch once the interval has passed.
  if (*fetched == Fetched::kNow) RememberMissingLocked(id, options_.clock->Now());
  return ErrUnrecognizedSigningKey();
}

std::optional<Result<EcPublicKey>> DefaultKeyRetriever::Known(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = keys_.find(id); it != keys_.end()) return Result<EcPublicKey>(it->second);
  auto it = missing_.find(id);
  if (it == missing_.end()) return std::nullopt;
  if (options_.clock->Now() > it->second) {
    missing_.erase(it);
    return std::nullopt;
  }
  return Result<EcPublicKey>(ErrUnrecognizedSigningKey());
}

Result<DefaultKeyRetriever::Fetched> DefaultKeyRetriever::FetchUnlessRecent(
    const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    const base::SystemTime now = options_.clock->Now();
    // A clock that stepped back before the last fetch counts as the interval having passed,
    // so a step backwards never stops fetching.
    if (last_fetch_ && now >= *last_fetch_ && now - *last_fetch_ < options_.refetch_interval) {
      if (!last_fetch_error_.ok()) return last_fetch_error_;
      return Fetched::kRecent;
    }
  }
  Error err = Fetch(ctx);
  {
    std::lock_guard<std::mutex> g(mu_);
    // A fetch cut short by its caller's own context says nothing about the source, so the
    // next lookup may try again at once.
    if (err.ok() || ctx.Err().ok()) {
      last_fetch_ = options_.clock->Now();
      last_fetch_error_ = err;
    }
  }
  if (!err.ok()) return err;
  return Fetched::kNow;
}

Error DefaultKeyRetriever::Fetch(const base::Context& ctx) {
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
  std::vector<std::pair<std::string, EcPublicKey>> imported;
  imported.reserve(keys.size());
  for (Jwk& k : keys) {
    if (k.kid.empty() || k.kid.size() > kMaxKeyIdBytes) continue;  // never looked up
    Result<EcPublicKey> key = EcPublicKey::FromJwk(k.kty, k.crv, k.x, k.y);
    if (!key.ok()) continue;  // only EC P-256 keys can verify ES256 tokens
    imported.emplace_back(std::move(k.kid), *key);
  }
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [kid, key] : imported) {
    missing_.erase(kid);
    keys_.insert_or_assign(std::move(kid), std::move(key));
  }
  return {};
}

void DefaultKeyRetriever::RememberMissingLocked(const std::string& id, base::SystemTime now) {
  if (options_.max_missing == 0) return;
  if (missing_.size() >= options_.max_missing && !missing_.contains(id)) {
    std::erase_if(missing_, [&](const auto& entry) { return now > entry.second; });
    if (missing_.size() >= options_.max_missing) {
      // Every entry lives as long, so the one ending first is the oldest.
      auto oldest =
          std::min_element(missing_.begin(), missing_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      missing_.erase(oldest);
    }
  }
  missing_.insert_or_assign(id, now + options_.missing_ttl);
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
