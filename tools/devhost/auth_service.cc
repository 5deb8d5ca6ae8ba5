#include "tools/devhost/auth_service.h"

#include <openssl/crypto.h>

#include <charconv>

#include "base/json_writer.h"

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

constexpr char kJson[] = "application/json";

// Fills in the whole error answer, for example {"status":"error","error":"not found"} with status
// 404.
void Fail(httplib::Response& res, int status, std::string_view message) {
  std::string body;
  base::JsonWriter w(&body);
  w.BeginObject();
  w.Key("status");
  w.String("error");
  w.Key("error");
  w.String(message);
  w.EndObject();
  res.status = status;
  res.set_content(body, kJson);
}

// Compares without an early exit, so the time taken does not tell how much of a guess matched.
bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Keeps references to the keys and the clock, so both must outlive the server. The lifetime is
// read from opts_, since opts has already been moved from at that point.
AuthServer::AuthServer(const KeyRing& keys, const base::Clock& clock, Options opts)
    : keys_(keys), clock_(clock), opts_(std::move(opts)), lifetime_(opts_.access_token_lifetime) {}

AuthServer::~AuthServer() { Stop(); }

base::Error AuthServer::Start(int port) {
  return FakeServer::Start(std::make_unique<httplib::Server>(), "http", "127.0.0.1", port);
}

void AuthServer::SetAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetime_ = lifetime;
}

base::Error AuthServer::CheckAccessToken(std::string_view token, std::string_view ns) const {
  // Looks the key up among the access keys, whereas Exchange looks up ID-token keys, and grants no
  // leeway on the time claims.
  auto verified = VerifyJwt(
      token, [this](std::string_view kid) { return keys_.LookupAccessKey(kid); }, clock_.Now(),
      std::chrono::seconds(0));
  if (!verified.ok()) return verified.error();
  std::string token_ns = verified->claims.StringAt("namespace");
  if (token_ns != ns) {
    return base::Errorf(base::Code::kPermissionDenied,
                        "access token is for namespace {:?}, not {:?}", token_ns, ns);
  }
  return {};
}

void AuthServer::Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/v1/keys") {
    if (req.method != "GET") return Fail(res, 405, "method not allowed");
    res.status = 200;
    res.set_content(keys_.Jwks(KeySet::kAuth), kJson);
    return;
  }
  if (req.path == "/v1/sign-access-token") {
    if (req.method != "POST") return Fail(res, 405, "method not allowed");
    return Exchange(req, res);
  }
  Fail(res, 404, "not found");
}

void AuthServer::Exchange(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // With no credential configured every exchange is refused; otherwise a bare "Bearer " would
  // match the empty credential.
  if (opts_.credential.empty() || !auth.starts_with(kBearer) ||
      !SameSecret(std::string_view(auth).substr(kBearer.size()), opts_.credential)) {
    return Fail(res, 401, "invalid service credential");
  }
  auto body = ParseJson(req.body);
  if (!body.ok() || !body->is_object()) return Fail(res, 400, "request body is not a JSON object");
  std::string ns = body->StringAt("namespace");
  if (ns.empty()) return Fail(res, 400, "missing required namespace");
  const Json* audiences = body->Find("audiences");
  if (audiences == nullptr || !audiences->is_array() || audiences->items().empty()) {
    return Fail(res, 400, "missing required audiences");
  }
  for (const Json& a : audiences->items()) {
    if (!a.is_string() || a.text().empty()) return Fail(res, 400, "audiences must be texts");
  }
  std::string subject_token = body->StringAt("subjectToken");
  if (subject_token.empty()) return Fail(res, 400, "missing required subjectToken");

  auto verified = VerifyJwt(
      subject_token, [this](std::string_view kid) { return keys_.LookupIdTokenKey(kid); },
      clock_.Now(), opts_.leeway);
  if (!verified.ok()) return Fail(res, 401, "subject token rejected");
  // The namespace in the body is only the caller's word, so it must equal the verified claim
  // before it is copied into the new token.
  if (verified->claims.StringAt("namespace") != ns) {
    return Fail(res, 403, "subject token was issued for another namespace");
  }
  std::string sub = verified->claims.StringAt("sub");
  if (sub.empty()) return Fail(res, 401, "subject token has no subject");

  std::chrono::seconds lifetime(600);
  if (const Json* expires_in = body->Find("expiresIn")) {
    int64_t v = 0;
    const std::string& t = expires_in->text();
    // The whole text must be one integer: "1.5" parses as 1 but stops at the point, so it gets
    // 400, as do 0, negative numbers and values beyond 64 bits.
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (!expires_in->is_number() || ec != std::errc() || ptr != t.data() + t.size() || v <= 0) {
      return Fail(res, 400, "expiresIn must be a positive integer");
    }
    lifetime = std::chrono::seconds(v);
  }
  {
    // A set override wins even over a valid "expiresIn": with 30 set, a request for 120 gets 30
    // seconds. Without either, 600 stands.
    std::lock_guard<std::mutex> lock(mu_);
    if (lifetime_) lifetime = *lifetime_;
  }
  // The clock is read once so that "iat", "nbf" and "exp" agree; at 1000 with the default lifetime
  // they are 1000, 1000 and 1600.
  const int64_t now = UnixSeconds(clock_.Now());
  Json claims = Json::Object({
      {"sub", Json::String(sub)},
      {"namespace", Json::String(ns)},
      {"aud", *audiences},
      {"iat", Json::Int(now)},
      {"nbf", Json::Int(now)},
      {"exp", Json::Int(now + lifetime.count())},
  });
  auto token = SignJwt(keys_.access_key(), claims);
  if (!token.ok()) return Fail(res, 500, "cannot sign the access token");

  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("token");
  w.String(*token);
  w.EndObject();
  w.EndObject();
  res.status = 200;
  res.set_content(out, kJson);
}

}  // namespace devhost
