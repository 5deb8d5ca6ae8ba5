/*
 * Turns an exchange request into a cache key and a JSON body, posts the body with retries, and
 * decodes the answer into an access token. Exchange checks the request, looks in the cache, and
 * otherwise joins or starts a flight under the same key; that flight runs Post and then Store. The
 * cache and the flights are the state that concurrent calls share, so both must use the identical
 * key string. Post sorts outcomes into retryable, refused and successful, while the helpers at the
 * top give failures a common sentinel that callers can test for.
 */
#include "keyward/authn/token_exchange.h"

#include <simdjson.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/tracing.h"
#include "keyward/authn/jwt.h"

namespace keyward::authn {
namespace {

using base::Code;
using base::Error;
using base::Result;
using std::chrono::milliseconds;

// "<sentinel>: <cause>", keeping both inspectable.
Error ExchangeFailure(const Error& cause) {
  // The cause's code is kept so callers can tell a timeout from a malformed answer; only kUnknown
  // is replaced, by kUnavailable. Both errors are attached as causes, so base::Is matches the
  // sentinel as well as the original error.
  return Error::WithCauses(cause.code() == Code::kUnknown ? Code::kUnavailable : cause.code(),
                           ErrInvalidExchangeResponse().Message() + ": " + cause.Message(),
                           {ErrInvalidExchangeResponse(), cause});
}

// "<sentinel>: <text>".
// The service's own refusal text is bounded: it reaches error bodies and log lines.
constexpr size_t kRefusalTextBytes = 256;

// For answers that decoded but carry no usable token. There is no underlying error to inherit
// from, so the code is fixed at kUnavailable and the sentinel is the only cause.
Error ExchangeRefused(std::string_view text) {
  return Error::WithCauses(
      Code::kUnavailable,
      ErrInvalidExchangeResponse().Message() + ": " + base::BoundedText(text, kRefusalTextBytes),
      {ErrInvalidExchangeResponse()});
}

// Keeps the order given; an empty list is written as [], so callers that want the member left out
// must test for emptiness first.
void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

// Serves both the request body and the cache key. The body keeps the caller's group order, while
// the key sorts a copy, so {"b","a"} and {"a","b"} share one cache entry.
std::string EncodeIdentity(const Identity& id, bool sort_groups) {
  std::vector<std::string> groups = id.groups;
  if (sort_groups) std::sort(groups.begin(), groups.end());
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("type");
  w.String(id.type);
  w.Key("identifier");
  w.String(id.identifier);
  if (!groups.empty()) {
    w.Key("groups");
    WriteStrings(w, groups);
  }
  w.EndObject();
  return out;
}

// Takes the list by value so that sorting leaves the request's own order alone. {"b","a"} with "-"
// gives "a-b"; an empty list gives an empty string.
std::string JoinSorted(std::vector<std::string> items, std::string_view sep) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// The caller part of a cache key: who the subject token speaks for, read without checking
// its signature (every caller verifies the token before it mints).
std::string CallerKey(const std::string& subject_token) {
  Result<Claims> claims = UnverifiedClaims(subject_token);
  // A token whose claims can't be read still needs a key of its own, so the whole text stands in
  // for the caller.
  if (!claims.ok()) return subject_token;
  std::vector<std::string> ids;
  if (!claims->subject.empty()) ids.push_back(claims->subject);
  // Walks the actors from last to first and skips empty ones: subject "alice" with actor_subjects
  // {"x","y"} gives "alice|y|x". Keeping the actors in the key separates a delegated call from a
  // direct one by the same subject.
  for (auto it = claims->actor_subjects.rbegin(); it != claims->actor_subjects.rend(); ++it) {
    if (!it->empty()) ids.push_back(*it);
  }
  if (ids.empty()) return subject_token;
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('|');
    out.append(ids[i]);
  }
  return out;
}

// A member that was absent or null stays empty here. Decoding doesn't judge the combination; Post
// picks the member to use from the HTTP status.
struct ExchangeAnswer {
  std::string token;
  std::string error;
};

// Reads the body in one forward pass, so members may come in any order and unknown ones are
// skipped. When a string member repeats, the last non-null value wins.
Result<ExchangeAnswer> DecodeAnswer(std::string_view body) {
  auto decode_error = [](std::string_view what) {
    return Error::New(Code::kInvalidArgument, fmt::format("decode response: {}", what));
  };
  simdjson::ondemand::parser parser;
  // On-demand parsing reads from this padded copy as values are visited, so the copy and the
  // parser must both outlive the document and everything taken from it.
  simdjson::padded_string padded(body);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object top;
  if (auto e = parser.iterate(padded).get(doc); e)
    return base::JsonDecodeError(e, "decode response");
  if (auto e = doc.get_object().get(top); e) return base::JsonDecodeError(e, "decode response");
  ExchangeAnswer answer;
  // A string member, or null for none; any other type is an error.
  auto read_string = [&](simdjson::ondemand::value v, std::string* out) -> Error {
    simdjson::ondemand::json_type type;
    if (auto e = v.type().get(type); e) return base::JsonDecodeError(e, "decode response");
    // Returning without touching *out makes null equal to an absent member.
    if (type == simdjson::ondemand::json_type::null) return {};
    std::string_view text;
    if (type != simdjson::ondemand::json_type::string || v.get_string().get(text)) {
      return decode_error("expected a string");
    }
    *out = std::string(text);
    return {};
  };
  for (auto field : top) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) {
      return decode_error("malformed object");
    }
    if (key == "error") {
      RETURN_IF_ERROR(read_string(v, &answer.error));
    } else if (key == "status") {
      // The value is dropped, but reading it still rejects an answer whose status is neither a
      // string nor null.
      std::string ignored;
      RETURN_IF_ERROR(read_string(v, &ignored));
    } else if (key == "data") {
      simdjson::ondemand::json_type type;
      if (v.type().get(type)) return decode_error("malformed data");
      if (type == simdjson::ondemand::json_type::null) continue;
      simdjson::ondemand::object data;
      if (v.get_object().get(data)) return decode_error("expected an object for data");
      for (auto df : data) {
        std::string_view dkey;
        simdjson::ondemand::value dv;
        if (df.unescaped_key().get(dkey) || df.value().get(dv)) {
          return decode_error("malformed data");
        }
        if (dkey == "token") RETURN_IF_ERROR(read_string(dv, &answer.token));
      }
    }
  }
  // Must follow the loop: only once the object is consumed can the document tell whether anything
  // comes after the closing brace.
  if (!base::JsonDocumentAtEnd(doc)) return decode_error("trailing data after the object");
  return answer;
}

}  // namespace

const Error& ErrInvalidExchangeResponse() {
  // Built on first use and shared from then on, which avoids depending on the initialization order
  // of statics in other translation units. C++ makes this first construction thread-safe.
  static const Error e = Error::Sentinel("invalid exchange response", Code::kUnavailable);
  return e;
}

const Error& ErrMissingConfig() {
  static const Error e = Error::Sentinel("missing config", Code::kInvalidArgument);
  return e;
}

const Error& ErrInvalidConfig() {
  static const Error e = Error::Sentinel("invalid config", Code::kInvalidArgument);
  return e;
}

std::string EncodeTokenExchangeRequest(const TokenExchangeRequest& req) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("namespace");
  w.String(req.namespace_name);
  w.Key("audiences");
  WriteStrings(w, req.audiences);
  if (!req.subject_token.empty()) {
    w.Key("subjectToken");
    w.String(req.subject_token);
  }
  if (req.subject) {
    w.Key("subject");
    // The identity is already encoded JSON, so it goes in raw; String would quote and escape it
    // into a text value.
    w.Raw(EncodeIdentity(*req.subject, /*sort_groups=*/false));
  }
  if (req.expires_in) {
    w.Key("expiresIn");
    w.Int(*req.expires_in);
  }
  if (!req.restricted_delegated_permissions.empty()) {
    w.Key("restrictedDelegatedPermissions");
    WriteStrings(w, req.restricted_delegated_permissions);
  }
  w.EndObject();
  return out;
}

// Lists are sorted so that order alone doesn't cause a second exchange. Namespace "ns", audiences
// {"b","a"} and a token with subject "u" and no actors give "ns-a-b-u".
Result<std::string> TokenExchangeCacheKey(const TokenExchangeRequest& req) {
  std::string key = req.namespace_name;
  key += "-";
  key += JoinSorted(req.audiences, "-");
  key += "-";
  key += CallerKey(req.subject_token);
  if (req.subject) {
    key += "-";
    key += EncodeIdentity(*req.subject, /*sort_groups=*/true);
  }
  if (!req.restricted_delegated_permissions.empty()) {
    key += "-";
    key += JoinSorted(req.restricted_delegated_permissions, "-");
  }
  return key;
}

base::http::ClientOptions TokenExchangeHTTPOptions() {
  base::http::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(4);
  o.tcp_keepalive = std::chrono::seconds(15);
  o.idle_connection_timeout = std::chrono::seconds(30);
  o.max_idle_connections = 100;
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.redirects = base::http::RedirectPolicy::Never();
  return o;
}

Result<std::unique_ptr<TokenExchangeClient>> TokenExchangeClient::New(Config config,
                                                                      Options options) {
  // Checked before the URL, so a config lacking both reports the token.
  if (config.Token.empty()) {
    return base::Errorf(Code::kInvalidArgument, "{}: missing required token", ErrMissingConfig());
  }
  if (config.TokenExchangeURL.empty()) {
    return base::Errorf(Code::kInvalidArgument, "{}: missing required token exchange url",
                        ErrMissingConfig());
  }
  // The credential is a header value; the HTTP layer would refuse every request with it.
  if (!base::http::ValidHeaderValue(config.Token)) {
    return base::Errorf(Code::kInvalidArgument, "{}: token holds a CR, LF or NUL byte",
                        ErrInvalidConfig());
  }
  // The constructor is private, which rules out std::make_unique; New is the way in, so a client
  // exists only after the checks above passed.
  return std::unique_ptr<TokenExchangeClient>(
      new TokenExchangeClient(std::move(config), std::move(options)));
}

TokenExchangeClient::TokenExchangeClient(Config config, Options options)
    : cache_([&options] {
        // Members are initialized in declaration order, and options_ comes last because it moves
        // from `options`. The cache and the HTTP client read that parameter first; declaring
        // options_ ahead of them would hand them moved-from values. The clock is a plain pointer
        // and must outlive the client.
        base::ExpiringCache<std::string, std::string>::Options o;
        o.sweep_interval = options.sweep_interval;
        o.clock = options.clock;
        return o;
      }()),
      config_(std::move(config)),
      http_(options.http),
      options_(std::move(options)) {}

Result<std::string> TokenExchangeClient::Exchange(const base::Context& ctx,
                                                  const TokenExchangeRequest& req) {
  if (req.namespace_name.empty()) {
    return Error::New(Code::kInvalidArgument, "missing required namespace");
  }
  if (req.audiences.empty())
    return Error::New(Code::kInvalidArgument, "missing required audiences");
  if (req.subject && !req.subject_token.empty()) {
    return Error::New(Code::kInvalidArgument, "subject and subjectToken are mutually exclusive");
  }
  Result<std::string> key = TokenExchangeCacheKey(req);
  if (!key.ok()) return base::Errorf("failed to build token exchange cache key: {}", key.error());
  // The common path: a hit returns without entering a flight or touching the network.
  if (std::optional<std::string> hit = cache_.Get(*key)) return std::move(*hit);

  Result<std::string> token = flights_.Do(ctx, *key, [&]() -> Result<std::string> {
    // An exchange that ended between the lookup above and this flight may have cached one.
    if (std::optional<std::string> hit = cache_.Get(*key)) return std::move(*hit);
    // A failure returns here, before Store, so errors aren't cached and a later call tries again.
    ASSIGN_OR_RETURN(std::string t, Post(ctx, EncodeTokenExchangeRequest(req)));
    // Store may decline to cache the token; the callers of this flight receive it either way.
    Store(*key, t);
    return t;
  });
  // A waiter whose own context ended gets that bare context error from the flight.
  if (!token.ok() && !base::Is(token.error(), ErrInvalidExchangeResponse()) &&
      (base::Is(token.error(), base::ContextCanceled()) ||
       base::Is(token.error(), base::ContextDeadlineExceeded()))) {
    // Errors from Post that already carry the sentinel were excluded above, which avoids wrapping
    // them, and prefixing their text, twice.
    return ExchangeFailure(token.error());
  }
  return token;
}

Result<std::string> TokenExchangeClient::Post(const base::Context& ctx, const std::string& body) {
  // An endpoint that is not a URL cannot be retried into working.
  if (Result<base::http::UrlOrigin> origin = base::http::OriginOf(config_.TokenExchangeURL);
      !origin.ok()) {
    return base::Errorf("failed to build http request: {}", origin.error());
  }
  base::http::Request req;
  req.method = "POST";
  req.url = config_.TokenExchangeURL;
  req.body = body;
  req.max_body_bytes = options_.max_body_bytes;
  req.headers = {
      {"Authorization", "Bearer " + config_.Token},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", "keyward-client"},
      {"X-Org-ID", "0"},
      {"X-Realms", R"([{"type": "system", "identifier": "system"}])"},
  };
  // Done once before the loop, so each attempt sends the same tracing headers.
  base::tracing::Inject(ctx, [&](std::string_view name, std::string_view value) {
    req.headers.emplace_back(std::string(name), std::string(value));
  });

  // The first wait range. With the defaults, low is 250 ms and high is min(1000, 500) = 500 ms.
  milliseconds low = options_.retry.min_delay;
  milliseconds high = std::min(options_.retry.max_delay, 2 * low);
  int attempts = 0;
  Error last_transport;
  std::optional<base::http::Response> answer;
  // Testing the context first means that one already ended sends no request at all.
  while (!ctx.Done() && attempts < options_.retry.max_attempts) {
    ++attempts;
    Result<base::http::Response> resp = http_.Do(ctx, req);
    // Refused before it was sent (a header the HTTP layer will not send): no retry can help.
    if (!resp.ok() && base::http::IsInvalidRequest(resp.error())) {
      return base::Errorf("failed to build http request: {}", resp.error());
    }
    // Anything except 429 and 5xx is final, including redirects and other 4xx answers, since
    // repeating the same request would not change them.
    if (resp.ok() && resp->status != 429 && resp->status < 500) {
      answer = std::move(resp).value();
      break;
    }
    if (!resp.ok()) last_transport = resp.error();
    // Leaves before the wait, so the last failure is reported without a pointless delay.
    if (attempts >= options_.retry.max_attempts) break;
    std::chrono::nanoseconds wait = NextWait(&low, &high);
    bool slept = options_.sleep ? options_.sleep(ctx, wait) : ctx.SleepFor(wait);
    if (!slept) break;
  }
  if (!answer) {
    // An ended context takes precedence as the reason for stopping. Otherwise the attempt count is
    // reported, the first try included. last_transport is set only by failures without a response,
    // not by 429 or 5xx answers.
    Error stop = ctx.Err();
    if (stop.ok()) {
      stop = Error::New(Code::kUnavailable, fmt::format("terminated after {} retries", attempts));
    }
    return ExchangeFailure(base::Join({stop, last_transport}));
  }
  if (answer->body_exceeded) {
    return ExchangeFailure(
        Error::New(Code::kInvalidArgument,
                   fmt::format("decode response: body exceeds {} bytes", options_.max_body_bytes)));
  }
  // Decoding comes before the status check because a refusal's text is in the body too. A 403 with
  // an HTML page therefore surfaces as a decode failure, not as a refusal.
  Result<ExchangeAnswer> decoded = DecodeAnswer(answer->body);
  if (!decoded.ok()) return ExchangeFailure(decoded.error());
  if (answer->status == 200) {
    // The token is sent on as a header of every resource request; one with a line break could
    // add headers there. Its bytes are not shown.
    if (!base::http::ValidHeaderValue(decoded->token)) {
      return ExchangeRefused("access token holds a CR, LF or NUL byte");
    }
    return std::move(decoded->token);
  }
  // The service's own explanation is preferred; the status text is the fallback. Any status other
  // than 200 ends here, even another 2xx.
  if (!decoded->error.empty()) return ExchangeRefused(decoded->error);
  return ExchangeRefused(answer->status_text);
}

void TokenExchangeClient::Store(const std::string& key, const std::string& token) {
  // The claims are read without verification, and only to learn the lifetime. A token that can't
  // be read or has no "exp" is not cached, as there is no telling when to drop it.
  Result<Claims> claims = UnverifiedClaims(token);
  if (!claims.ok() || !claims->expiry) return;
  // Compared before subtracting: an "exp" far in the past would take the difference below the
  // duration's range.
  const base::SystemTime expiry = FromUnixSeconds(*claims->expiry);
  const base::SystemTime now = options_.clock->Now();
  if (expiry <= now || expiry - now <= options_.expiry_margin) return;
  auto left = expiry - now;
  // With the default 15 s margin, a token expiring in 300 s is kept for 285 s, and one with 15 s
  // or less left was turned away above. The margin leaves callers time to use a token taken from
  // the cache.
  cache_.Set(key, token, left - options_.expiry_margin);
}

std::chrono::nanoseconds TokenExchangeClient::NextWait(milliseconds* low, milliseconds* high) {
  // One generator per thread, because exchanges for different keys can run at once and the engine
  // isn't made for unsynchronized sharing.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto lo = std::chrono::duration_cast<std::chrono::nanoseconds>(*low).count();
  auto hi = std::chrono::duration_cast<std::chrono::nanoseconds>(*high).count();
  // The distribution includes both ends, hence hi - 1 for a half-open range. If min_delay is 2000
  // ms and max_delay 1000 ms, high starts below low and the wait is exactly 2000 ms.
  std::chrono::nanoseconds wait(hi > lo ? std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng)
                                        : lo);
  // Doubles the range for the next wait until high reaches max_delay. By default the waits fall in
  // [250, 500) ms, then [500, 1000) ms, and further ones would stay in that second range.
  if (*high < options_.retry.max_delay) {
    *low = std::min(2 * *low, options_.retry.max_delay);
    *high = std::min(2 * *high, options_.retry.max_delay);
  }
  return wait;
}

}  // namespace keyward::authn
