/*
 * Works out who is calling from the token in a request header and turns each way this can fail
 * into an outcome that a route can report. Control runs from completionWriterIdentity through
 * subjectFromIDToken and verifyIDToken to idTokenVerifier, and each layer narrows or extends the
 * result of the one below. The state they share is the single verifier cached in App, read and
 * replaced under idVerifierMu. idTokenProfile checks no signature, so it has to run after the same
 * header was verified.
 */
#include "pkg/plugin/app_platform_identity.h"

#include <simdjson.h>

#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/strings.h"
#include "keyward/authn/key_retriever.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace plugin {
namespace {

using base::Error;
using base::Result;

// The comparison is strict: a verifier 299 s old is reused, one of exactly 300 s is rebuilt.
constexpr std::chrono::seconds kVerifierLifetime{300};

}  // namespace

std::string_view identityReason(identityOutcome outcome) {
  switch (outcome) {
    case identityOutcome::identityVerified:
      return "";
    case identityOutcome::identityUnavailable:
      return "identity-unavailable";
    case identityOutcome::identityUnverifiable:
      return "identity-unverifiable";
    case identityOutcome::signingKeysUnreachable:
      return "signing-keys-unreachable";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new enumerator is left out.
  return "identity-unavailable";
}

identityConfig identityConfigOf(const App& app) {
  // Process settings win as soon as they exist, even with an empty URL. The clock is not listed,
  // so it keeps its default, the real one.
  return {app.process.settings ? app.process.settings->auth_keys_url
                               : CurrentSettings().auth_keys_url};
}

Result<std::shared_ptr<auth::IDTokenVerifier>> idTokenVerifier(App& app, const base::Context& ctx,
                                                               const identityConfig& config) {
  Result<std::string> app_url = sdk::config::NorvaleConfigFromContext(ctx).AppURL();
  if (!app_url.ok()) return base::Errorf("resolving app URL: {}", app_url.error());
  if (app_url->empty()) {
    return Error::New(base::Code::kInvalidArgument, "norvale config carries no app URL");
  }
  // The age is measured on the steady clock: a wall clock stepped back must not keep a verifier
  // (and the keys it has fetched) past its lifetime.
  const base::SteadyTime now = config.clock->SteadyNow();
  // Building a verifier does no I/O (keys are fetched on first use), so holding the lock
  // across it only serialises the cheap check-and-rebuild.
  std::lock_guard<std::mutex> g(app.idVerifierMu);
  // One entry is held, so calls alternating between two app URLs rebuild each time. `now` was read
  // before the lock: a thread that waited may find a creation time later than its own, and that
  // negative age counts as fresh.
  if (app.idVerifier && app.idVerifierAppURL == *app_url &&
      now - app.idVerifierCreatedAt < kVerifierLifetime) {
    return app.idVerifier;
  }
  ASSIGN_OR_RETURN(
      std::shared_ptr<auth::IDTokenVerifier> verifier,
      auth::NewIDTokenVerifier(config.auth_keys_url, *app_url, {.clock = config.clock}));
  // Verifier, URL and time must describe the same build, so they change together under the lock.
  // Calls still using the replaced verifier keep it alive through their own shared_ptr.
  app.idVerifier = verifier;
  app.idVerifierAppURL = *app_url;
  app.idVerifierCreatedAt = now;
  return verifier;
}

callerIdentity verifyIDToken(App& app, const sdk::httpadapter::Request& r,
                             const identityConfig& config) {
  const sdk::log::Logger log = app.ctxLogger(r.ctx);
  const std::string header = r.HeaderValue("X-Norvale-Id");
  // `token` is a view into `header`, which must therefore live until Verify returns.
  const std::string_view token = base::TrimSpace(header);
  if (token.empty()) {
    log.Info("no caller id token on the request");
    return {"", identityOutcome::identityUnavailable};
  }
  Result<std::shared_ptr<auth::IDTokenVerifier>> verifier = idTokenVerifier(app, r.ctx, config);
  if (!verifier.ok()) {
    log.Info("cannot verify caller id token", "error", verifier.error());
    return {"", identityOutcome::identityUnverifiable};
  }
  const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx);
  const std::string ns = pc != nullptr ? pc->namespace_ : std::string();
  // A missing plugin context and an empty namespace end the same way, before Verify, which needs a
  // namespace to compare the token's with.
  if (ns.empty()) {
    log.Info("no stack namespace to bind the caller id token to");
    return {"", identityOutcome::identityUnverifiable};
  }
  Result<std::string> subject = (*verifier)->Verify(r.ctx, token, ns);
  // An empty subject still counts as verified here; subjectFromIDToken is the layer that refuses
  // it.
  if (subject.ok()) return {std::move(subject).value(), identityOutcome::identityVerified};

  const Error& err = subject.error();
  if (const auto* mismatch = base::As<auth::NamespaceMismatchError>(err)) {
    log.Info("caller id token was issued for another namespace", "tokenNamespace", mismatch->Got,
             "stackNamespace", mismatch->Want);
    return {"", identityOutcome::identityUnavailable};
  }
  if (const auto* keys = base::As<keyward::authn::SigningKeysError>(err)) {
    // One error type carries two causes, told apart by its sentinel: no source answered, or the
    // key was not found.
    if (keys->sentinel.SameAs(keyward::authn::ErrFetchSigningKeys())) {
      log.Info("no signing-keys source could be reached to verify caller id token", "sources",
               keys->SourceDetail());
      return {"", identityOutcome::signingKeysUnreachable};
    }
    log.Info("no signing-keys source publishes the key the caller id token names", "sources",
             keys->SourceDetail());
    return {"", identityOutcome::identityUnavailable};
  }
  log.Info("caller id token rejected", "error", err);
  return {"", identityOutcome::identityUnavailable};
}

callerIdentity subjectFromIDToken(App& app, const sdk::httpadapter::Request& r,
                                  const identityConfig& config) {
  callerIdentity id = verifyIDToken(app, r, config);
  if (id.outcome == identityOutcome::identityVerified && id.subject.empty()) {
    id.outcome = identityOutcome::identityUnavailable;
  }
  return id;
}

completionWriter completionWriterIdentity(App& app, const sdk::httpadapter::Request& r,
                                          const identityConfig& config) {
  callerIdentity id = subjectFromIDToken(app, r, config);
  completionWriter w;
  w.outcome = id.outcome;
  // Returning here leaves subject, login and display name empty for every caller that was not
  // verified.
  if (id.outcome != identityOutcome::identityVerified) return w;
  w.subject = std::move(id.subject);
  idTokenProfileFields profile = idTokenProfile(r.HeaderValue("X-Norvale-Id"));
  w.login = std::move(profile.login);
  w.display_name = std::move(profile.display_name);
  return w;
}

idTokenProfileFields idTokenProfile(std::string_view header_value) {
  const std::string_view token = base::TrimSpace(header_value);
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required. In "h.p.s" they sit at 1 and 3, which makes the payload the one
  // character at 2; "h.p" and "h.p.s.x" are refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return {};
  }
  // Unpadded and padded base64url are both accepted by the decoder.
  Result<std::string> payload = base::crypto::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload.ok()) return {};

  simdjson::ondemand::parser parser;
  // simdjson reads past the end of its input, hence the padded copy. The parser and this copy must
  // outlive `doc` and the values read from it.
  simdjson::padded_string padded(*payload);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) return {};
  idTokenProfileFields out;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return {};
    // If a member is repeated, the last one wins, and a null clears what an earlier one set.
    std::string* dst = key == "username" ? &out.login : key == "name" ? &out.display_name : nullptr;
    if (dst == nullptr) continue;
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return {};
    if (type == simdjson::ondemand::json_type::null) {
      dst->clear();
      continue;
    }
    std::string_view text;
    // A number or object in either member discards the whole profile, including a field already
    // read.
    if (type != simdjson::ondemand::json_type::string || v.get_string().get(text)) return {};
    *dst = std::string(text);
  }
  if (!base::JsonDocumentAtEnd(doc)) return {};  // trailing content
  return out;
}

}  // namespace plugin
