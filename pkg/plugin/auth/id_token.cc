/*
 * Builds and runs the check of a caller's ID token. NewIDTokenVerifier turns up to two URLs into
 * key sources, chains them and hands them to the keyward verifier, which does the signature, type
 * and time checks. Verify then adds what that verifier leaves open: an expiry must be present and
 * the namespace must be the stack's. Both sources fetch with the same HTTP options and read the
 * same clock.
 */
#include "pkg/plugin/auth/id_token.h"

#include "keyward/authn/key_retriever.h"

namespace plugin::auth {

using base::Code;
using base::Error;
using base::Result;

namespace {

constexpr int kMaxSigningKeyRedirects = 10;
constexpr std::chrono::seconds kVerifyTimeout{5};

}  // namespace

base::http::ClientOptions SigningKeysHTTPOptions() {
  base::http::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.redirects = base::http::RedirectPolicy::FollowChecked([](const base::http::RedirectHop& hop) {
    // The count is of redirects already followed: the tenth hop arrives with 9 and passes, the
    // eleventh arrives with 10 and is refused.
    if (hop.redirects_so_far >= kMaxSigningKeyRedirects) {
      return Error::New(
          Code::kUnavailable,
          fmt::format("signing-keys fetch stopped after {} redirects", kMaxSigningKeyRedirects));
    }
    // A key set is trusted for the host it was asked from; a redirect elsewhere could hand
    // out keys of someone else's choosing.
    if (hop.next.scheme != hop.first.scheme || hop.next.host != hop.first.host) {
      return Error::New(Code::kUnavailable,
                        fmt::format("signing-keys redirect left {}://{}: {}://{}", hop.first.scheme,
                                    hop.first.host, hop.next.scheme, hop.next.host));
    }
    return Error();
  });
  return o;
}

Result<std::shared_ptr<IDTokenVerifier>> NewIDTokenVerifier(std::string_view auth_keys_url,
                                                            std::string_view app_url,
                                                            IDTokenVerifier::Options options) {
  keyward::authn::DefaultKeyRetriever::Options retriever;
  retriever.http = SigningKeysHTTPOptions();
  retriever.clock = options.clock;

  std::vector<keyward::authn::keySource> sources;
  if (!app_url.empty()) {
    Result<std::string> url = base::http::JoinUrlPath(app_url, "/api/signing-keys/keys");
    if (!url.ok()) {
      return base::Errorf(Code::kInvalidArgument, "building signing-keys URL from {:?}: {}",
                          app_url, url.error());
    }
    sources.push_back(
        {"stack", std::make_shared<keyward::authn::DefaultKeyRetriever>(*url, retriever)});
  }
  if (!auth_keys_url.empty()) {
    sources.push_back({"auth-api", std::make_shared<keyward::authn::DefaultKeyRetriever>(
                                       std::string(auth_keys_url), retriever)});
  }
  if (sources.empty()) {
    return Error::New(Code::kInvalidArgument,
                      "no signing-keys source: neither an auth-api JWKS URL nor a stack app URL");
  }
  keyward::authn::Verifier::Options vo;
  // Matched with case: a header with "typ" "JWT" is rejected.
  vo.expected_type = "jwt";
  vo.keys = std::make_shared<keyward::authn::chainedKeyRetriever>(std::move(sources));
  vo.clock = options.clock;
  // With 60 s of leeway a token that expired 30 s ago still passes, and one that expired 90 s ago
  // does not.
  vo.leeway = std::chrono::seconds(60);
  return std::make_shared<IDTokenVerifier>(std::move(vo));
}

Result<std::string> IDTokenVerifier::Verify(const base::Context& ctx, std::string_view token,
                                            std::string_view ns) const {
  // Needed for the comparison below: a token without a namespace claim has an empty one, which
  // would equal an empty `ns`.
  if (ns.empty()) {
    return Error::New(Code::kInvalidArgument, "no namespace to bind the id token to");
  }
  // Key fetches are shared between callers, so one caller going away must not fail them.
  const base::Context work = ctx.WithoutCancel().WithTimeout(kVerifyTimeout);
  ASSIGN_OR_RETURN(keyward::authn::Claims claims, verifier_.Verify(work, token));
  // The verifier accepts a token that has no "exp", so without this line such a token would never
  // expire.
  if (!claims.expiry) return Error::New(Code::kUnauthenticated, "id token has no exp claim");
  if (claims.ns != ns) {
    return Error::New(
        Code::kPermissionDenied,
        fmt::format("id token namespace {:?} does not match this stack's {:?}", claims.ns, ns),
        std::make_shared<NamespaceMismatchError>(std::string(ns), claims.ns));
  }
  return std::move(claims.subject);
}

}  // namespace plugin::auth
