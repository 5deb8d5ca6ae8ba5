/*
 * Decides step by step whether a request may go on to the resource API, and writes the JSON or
 * plain-text answer when it may not. The resolvers write nothing: they return a reason string, and
 * the first gap found wins. The functions that take a ResponseWriter do answer, so after a false
 * or empty result the caller has to return without writing again. Error bodies with a diagnostic
 * all pass through writeErrorDiagnostics, which fixes their member order.
 */
#include "pkg/plugin/route_gate.h"

#include <utility>

#include "pkg/plugin/auth/auth.h"
#include "pkg/plugin/json_response.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace plugin {
namespace {

// Fields not set here keep their defaults, so gate diagnostics differ only in these four
// arguments.
guideProxyDiagnostic gateDiagnostic(std::string_view stage, std::string_view resource,
                                    std::string_view operation, std::string_view reason) {
  guideProxyDiagnostic d;
  d.stage = std::string(stage);
  d.resource = std::string(resource);
  d.operation = std::string(operation);
  d.outcome = "error";
  d.reason = std::string(reason);
  return d;
}

}  // namespace

bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method,
                   methodRefusal refusal) {
  // A match writes nothing, which leaves the headers, status and body to the route.
  if (r.method == method) return true;
  if (refusal == methodRefusal::plainText) {
    writeMethodNotAllowed(w);
  } else {
    // Set before writeError, since headers have to be in place when the status goes out.
    sdk::httpadapter::SetHeader(w.Header(), "Allow", std::string(method));
    writeError(w, "method not allowed", 405);
  }
  return false;
}

void writeMethodNotAllowed(ResponseWriter& w) {
  sdk::httpadapter::SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  sdk::httpadapter::SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  // The status follows the headers and precedes the body; a header added after this point would
  // come too late.
  w.WriteHeader(405);
  w.Write("Method not allowed\n");
}

guideProxyDiagnostic identityDiagnostic(std::string_view resource, std::string_view operation) {
  return gateDiagnostic("identity", resource, operation, "identity-unavailable");
}

guideProxyDiagnostic configurationDiagnostic(std::string_view resource,
                                             std::string_view operation) {
  return gateDiagnostic("configuration", resource, operation, "proxy-unavailable");
}

appPlatformConfig resolveAppPlatformConfig(const Request& r, std::string_view toggle) {
  appPlatformConfig out;
  // Without a plugin context the namespace stays empty and is reported below, unless the toggle
  // check fails first.
  if (const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx)) {
    out.ns = pc->namespace_;
  }
  const sdk::config::NorvaleCfg& cfg = sdk::config::NorvaleConfigFromContext(r.ctx);
  if (toggle != kNoToggle && !cfg.FeatureToggles().IsEnabled(toggle)) {
    out.reason = "feature-toggle-disabled";
    return out;
  }
  if (out.ns.empty()) {
    out.reason = "namespace-unavailable";
    return out;
  }
  base::Result<std::string> app_url = cfg.AppURL();
  // ok() is tested first because the value may be read only on success. A failed lookup and an
  // empty URL end in the same reason.
  if (!app_url.ok() || app_url->empty()) {
    out.reason = "app-url-unavailable";
    return out;
  }
  out.app_url = std::move(app_url).value();
  out.id_token = r.HeaderValue("X-Norvale-Id");
  return out;
}

appPlatformBackend resolveAppPlatformBackend(App& app, const Request& r, std::string_view toggle) {
  appPlatformConfig cfg = resolveAppPlatformConfig(r, toggle);
  appPlatformBackend out;
  // Moved before the reason is looked at, so that a refusal carries the namespace too.
  out.ns = std::move(cfg.ns);
  if (!cfg.reason.empty()) {
    out.reason = std::move(cfg.reason);
    return out;
  }
  // Comes after the configuration: with the toggle off and no exchanger, the reason is
  // "feature-toggle-disabled".
  if (app.oboExchanger == nullptr) {
    out.reason = "obo-unavailable";
    return out;
  }
  // The client takes over this caller's ID token and logger, so it belongs to this request and
  // must not be kept for another caller.
  out.client =
      newAppPlatformListClient(std::move(cfg.app_url), app.oboExchanger, std::move(cfg.id_token),
                               app.ctxLogger(r.ctx), app.process.appPlatform);
  return out;
}

std::optional<appPlatformBackend> appPlatformReadClient(App& app, ResponseWriter& w,
                                                        const Request& r, std::string_view resource,
                                                        std::string_view operation) {
  // Set ahead of the first check, so the 405, 403 and 503 answers carry it as well as the route's
  // own answer.
  sdk::httpadapter::SetHeader(w.Header(), "Cache-Control", "no-store");
  // Checked first, so a request with a wrong method costs no token verification.
  if (!requireMethod(w, r, "GET", methodRefusal::jsonWithAllow)) return std::nullopt;

  // An empty subject is accepted here: reading needs a verified caller, not a user id.
  const identityOutcome outcome = verifyIDToken(app, r).outcome;
  if (outcome != identityOutcome::identityVerified) {
    writeErrorDiagnostics(w, 403, identityReason(outcome), identityDiagnostic(resource, operation));
    return std::nullopt;
  }

  appPlatformBackend backend = resolveAppPlatformBackend(app, r, kNoToggle);
  // The exact reason in backend.reason is not sent; the browser sees one general text and the
  // "proxy-unavailable" diagnostic.
  if (!backend) {
    writeErrorDiagnostics(w, 503, "app platform proxy unavailable",
                          configurationDiagnostic(resource, operation));
    return std::nullopt;
  }
  return backend;
}

void writeErrorDiagnostics(ResponseWriter& w, int status, std::string_view error,
                           const std::optional<guideProxyDiagnostic>& diagnostic, errorKeys order) {
  writeJSON(
      w,
      [&](base::JsonWriter& j) {
        j.BeginObject();
        // `order` matches at most one of the two diagnostic blocks, so the diagnostic is written
        // once, on one side of "error".
        if (diagnostic && order == errorKeys::diagnosticsFirst) {
          j.Key("diagnostics");
          diagnostic->WriteJson(j);
        }
        j.Key("error");
        j.String(error);
        if (diagnostic && order == errorKeys::errorFirst) {
          j.Key("diagnostics");
          diagnostic->WriteJson(j);
        }
        j.EndObject();
      },
      status);
}

void writeUnauthenticated(ResponseWriter& w, std::string_view resource,
                          std::string_view operation) {
  writeErrorDiagnostics(w, 401, "unauthenticated", identityDiagnostic(resource, operation));
}

bool allowCallerRate(userRateLimiter& limiter, ResponseWriter& w, std::string_view subject) {
  const userRateLimiter::Decision d = limiter.allow(subject);
  if (d.allowed) return true;
  writeRateLimited(w, d.wait);
  return false;
}

std::string retryAfterFor(const base::Error& err) {
  // As also finds the upstream error beneath a wrapper: a wrapped 429 with "120" gives "120",
  // while a deadline error gives "30".
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up != nullptr && !up->retry_after.empty()) return up->retry_after;
  return "30";
}

void writeRetryLater(ResponseWriter& w, int status, std::string_view error,
                     const std::optional<guideProxyDiagnostic>& diagnostic,
                     std::string_view retry_after, errorKeys order) {
  if (!retry_after.empty()) {
    sdk::httpadapter::SetHeader(w.Header(), "Retry-After", std::string(retry_after));
  }
  writeErrorDiagnostics(w, status, error, diagnostic, order);
}

routeCapability routeCapability::unavailable(std::string reason,
                                             std::optional<guideProxyDiagnostic> diagnostics) {
  // `available` keeps its default of false; callers supply only the cause.
  routeCapability c;
  c.diagnostics = std::move(diagnostics);
  c.reason = std::move(reason);
  return c;
}

void routeCapability::WriteJson(base::JsonWriter& j) const {
  j.BeginObject();
  if (diagnostics) {
    j.Key("diagnostics");
    diagnostics->WriteJson(j);
  }
  // Written in both cases, unlike the other members, so a reader can rely on finding it.
  j.Key("available");
  j.Bool(available);
  if (!reason.empty()) {
    j.Key("reason");
    j.String(reason);
  }
  if (progress_records) {
    j.Key("progressRecords");
    j.Bool(true);
  }
  j.EndObject();
}

void writeCapability(ResponseWriter& w, const routeCapability& capability) {
  writeJSON(
      w, [&](base::JsonWriter& j) { capability.WriteJson(j); }, 200);
}

}  // namespace plugin
