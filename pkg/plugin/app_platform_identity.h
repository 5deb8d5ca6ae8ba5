// Who calls: the caller's ID token from "X-Norvale-Id", verified against the stack's and the
// auth service's signing keys and bound to the call's namespace, with the App's verifier
// cache (one verifier per app URL, rebuilt every 5 minutes). Refusals are logged at Info with
// their cause and never raise an error to the route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/auth/id_token.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

enum class identityOutcome {
  identityVerified,
  identityUnavailable,     // no token, token refused, another namespace, unknown key, no subject
  identityUnverifiable,    // no verifier can be built, or the stack has no namespace
  signingKeysUnreachable,  // no signing-keys source could be reached
};

// The reason routes report: "" (verified), "identity-unavailable", "identity-unverifiable",
// "signing-keys-unreachable".
std::string_view identityReason(identityOutcome outcome);

struct callerIdentity {
  std::string subject;
  identityOutcome outcome = identityOutcome::identityUnavailable;
};

struct completionWriter {
  std::string subject;
  std::string login;         // "username"
  std::string display_name;  // "name"
  identityOutcome outcome = identityOutcome::identityUnavailable;
};

struct idTokenProfileFields {
  std::string login;
  std::string display_name;
};

// Where verifiers get their keys and time.
struct identityConfig {
  std::string auth_keys_url;
  const base::Clock* clock = &base::Clock::Real();
};
// The App's: the auth service's key set of its deployment settings, and the real clock.
identityConfig identityConfigOf(const App& app);

// The App's cached verifier for the call's app URL: reused while it was built for the same URL
// less than 300 s ago, else rebuilt (a failed build leaves the cache as it was).
base::Result<std::shared_ptr<auth::IDTokenVerifier>> idTokenVerifier(App& app,
                                                                     const base::Context& ctx,
                                                                     const identityConfig& config);

// The caller's subject and the outcome of verifying its token.
callerIdentity verifyIDToken(App& app, const sdk::httpadapter::Request& r,
                             const identityConfig& config);
// As verifyIDToken, but a verified token with an empty subject is `identityUnavailable`: for
// routes that act for the caller.
callerIdentity subjectFromIDToken(App& app, const sdk::httpadapter::Request& r,
                                  const identityConfig& config);
// subjectFromIDToken and, when verified, the login and display name of the same token.
completionWriter completionWriterIdentity(App& app, const sdk::httpadapter::Request& r,
                                          const identityConfig& config);

// The same three with the App's own configuration: what routes call.
inline callerIdentity verifyIDToken(App& app, const sdk::httpadapter::Request& r) {
  return verifyIDToken(app, r, identityConfigOf(app));
}
inline callerIdentity subjectFromIDToken(App& app, const sdk::httpadapter::Request& r) {
  return subjectFromIDToken(app, r, identityConfigOf(app));
}
inline completionWriter completionWriterIdentity(App& app, const sdk::httpadapter::Request& r) {
  return completionWriterIdentity(app, r, identityConfigOf(app));
}

// "username" and "name" of a token's payload, read without any check: only for a header that
// was verified just before. Any failure gives both empty.
idTokenProfileFields idTokenProfile(std::string_view header_value);

}  // namespace plugin
