/*
 * Turns failures of resource operations into diagnostics, warning lines and yes/no answers for
 * callers. The upstream status, the kept body and a ready-made diagnostic travel as typed details
 * inside base::Error, and the functions here look them up through any wrapping instead of parsing
 * messages. classifyGuideProxyError picks the reason, appPlatformDiagnostic adds stage, resource
 * and operation and renames some reasons, and logAppPlatformResult filters that result before
 * writing a warning. One error can match several checks, so the order of the checks decides the
 * answer.
 */
#include "pkg/plugin/guide_diagnostics.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json_error.h"
#include "pkg/plugin/app_platform_status.h"
#include "pkg/plugin/auth/minter.h"

namespace plugin {

namespace {

// A deadline can appear as the context's own error or as a status code, so either form counts.
bool IsDeadline(const base::Error& err) {
  return base::Is(err, base::ContextDeadlineExceeded()) ||
         base::Is(err, base::Code::kDeadlineExceeded);
}

bool IsCancellation(const base::Error& err) {
  return base::Is(err, base::ContextCanceled()) || base::Is(err, base::Code::kCanceled);
}

// The type name of a detail we do not know by name: its demangled name without namespaces.
std::string DemangledName(const std::type_info& type) {
  // With a null output buffer __cxa_demangle allocates the result with malloc, so it must be
  // released with free, which also accepts null. If demangling fails, the mangled name is used.
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw != nullptr) ? raw : type.name();
  std::free(raw);
  size_t last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

}  // namespace

void guideProxyDiagnostic::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.StringMemberOmitEmpty("stage", stage);
  w.StringMemberOmitEmpty("resource", resource);
  w.StringMemberOmitEmpty("operation", operation);
  w.StringMember("outcome", outcome);
  w.StringMemberOmitEmpty("reason", reason);
  w.IntMemberOmitZero("upstreamStatus", upstream_status);
  w.StringMemberOmitEmpty("cache", cache);
  w.IntMember("cacheAgeMs", cache_age_ms);
  if (!manifest_failures.empty()) {
    w.Key("manifestFailures");
    w.BeginObject();
    for (const auto& [name, count] : manifest_failures) {  // std::map: byte order of keys
      w.IntMember(name, count);
    }
    w.EndObject();
  }
  w.BoolMemberOmitFalse("budgetExhausted", budget_exhausted);
  w.EndObject();
}

std::string guideProxyDiagnostic::ToJson() const {
  std::string out;
  base::JsonWriter w(&out);
  WriteJson(w);
  return out;
}

base::Error AppPlatformUpstreamError(int status, std::string retry_after, std::string msg,
                                     std::string body) {
  auto detail = std::make_shared<appPlatformUpstreamError>();
  detail->status = status;
  detail->retry_after = std::move(retry_after);
  // Copied, not moved, because the return line still needs msg for the error's own text.
  detail->msg = msg;
  detail->body = std::move(body);
  return base::Error::New(base::Code::kUnavailable, std::move(msg), std::move(detail));
}

base::Error GuideProxyError(guideProxyDiagnostic diagnostic, base::Error err) {
  auto detail = std::make_shared<guideProxyError>();
  detail->diagnostic = std::move(diagnostic);
  detail->err = err;
  // Read the text before err is moved into the causes. Keeping err as a cause lets base::Is and
  // base::As still find what lies beneath the diagnostic.
  std::string msg = err.Message();
  return base::Error::WithCauses(base::Code::kUnknown, std::move(msg), {std::move(err)},
                                 std::move(detail));
}

base::Error GuideProxyFailure(std::string_view reason, int upstream_status, base::Error err) {
  guideProxyDiagnostic d;
  d.outcome = "error";
  d.reason = std::string(reason);
  d.upstream_status = upstream_status;
  return GuideProxyError(std::move(d), std::move(err));
}

guideProxyDiagnostic classifyGuideProxyError(const base::Error& err) {
  // A diagnostic already attached is returned whole, even when the error beneath it is a deadline
  // or a cancellation.
  if (const auto* gp = base::As<guideProxyError>(err)) return gp->diagnostic;
  guideProxyDiagnostic d;
  d.outcome = "error";
  d.reason = "unexpected-error";
  // Tested before the token exchange, so a mint that ran out of time is "timeout" here;
  // appPlatformDiagnostic renames it later.
  if (IsDeadline(err)) {
    d.reason = "timeout";
  } else if (IsCancellation(err)) {
    d.reason = "cancelled";
  } else if (base::As<auth::tokenExchangeError>(err) != nullptr) {
    d.reason = "token-exchange-failed";
  } else if (const auto* up = base::As<appPlatformUpstreamError>(err)) {
    d.reason = "http-error";
    d.upstream_status = up->status;
  } else if (base::IsJsonError(err)) {
    // Comes after the upstream check: a join of a JSON error and an upstream 500 is "http-error"
    // with status 500.
    d.reason = "invalid-json";
  } else if (const auto* ne = base::As<base::http::NetworkError>(err)) {
    d.reason = ne->timeout ? "timeout" : "network-error";
  }
  return d;
}

std::optional<guideProxyDiagnostic> appPlatformDiagnostic(const base::Error& err,
                                                          std::string_view resource,
                                                          std::string_view operation) {
  if (err.ok()) return std::nullopt;
  guideProxyDiagnostic d = classifyGuideProxyError(err);
  d.stage = "app-platform";
  d.resource = std::string(resource);
  d.operation = std::string(operation);
  // A failed mint never reached the resource API, so it gets its own stage. Its "timeout" becomes
  // "token-exchange-failed", while a cancellation keeps its reason so that the logger can still
  // drop it.
  if (base::As<auth::tokenExchangeError>(err) != nullptr) {
    d.stage = "token-exchange";
    if (!IsCancellation(err)) d.reason = "token-exchange-failed";
  }
  if (d.upstream_status == 401) d.reason = "authentication-failed";
  if (d.upstream_status == 403) d.reason = "authorization-denied";
  return d;
}

void logAppPlatformResult(const sdk::log::Logger& logger, std::string_view ns,
                          std::string_view resource, std::string_view operation, int attempt,
                          const base::Error& err) {
  if (err.ok() || IsCancellation(err)) return;
  // Holds a value here, since err is known to be a failure.
  std::optional<guideProxyDiagnostic> d = appPlatformDiagnostic(err, resource, operation);
  // Catches an attached diagnostic that says "cancelled" although the error chain holds no
  // cancellation.
  if (d->reason == "cancelled") return;
  const int status = d->upstream_status;
  if (status == 405 || status == 501) return;
  // A 404 is worth a warning only for a get of something other than the settings: a get of
  // completionrecords is logged, a list or an update is not.
  if (status == 404 && !(operation == "get" && resource != "stridewellsettings")) return;
  if (status == 409 && operation == "create" && resource == "completionrecords") return;

  sdk::log::Fields fields;
  fields.reserve(10);
  // Attempts 0 and 1 both count as the first try; from 2 on the event name changes and the number
  // is added.
  fields.push_back(
      {"event", attempt > 1 ? "stridewell_proxy_retry_failure" : "stridewell_proxy_failure"});
  fields.push_back({"stack_namespace", ns});
  fields.push_back({"resource", resource});
  fields.push_back({"operation", operation});
  fields.push_back({"stage", d->stage});
  fields.push_back({"reason", d->reason});
  fields.push_back({"upstream_status", status});
  if (attempt > 1) fields.push_back({"attempt", attempt});
  if (d->reason == "unexpected-error") fields.push_back({"error_type", ErrorTypeName(err)});
  logger.Write(sdk::log::Level::kWarn, "Stridewell proxy operation failed", fields);
}

std::string ErrorTypeName(const base::Error& err) {
  if (err.ok()) return "";
  // Stops at a leaf or at a fork. Details passed on the way are ignored, so a guideProxyError
  // around a plain error yields "Error".
  const base::Error* inner = &err;
  while (inner->Causes().size() == 1) inner = &inner->Causes().front();
  const base::ErrorDetail* detail = inner->Detail();
  if (detail == nullptr) return inner->Causes().empty() ? "Error" : "JoinedError";
  if (dynamic_cast<const guideProxyError*>(detail)) return "guideProxyError";
  if (dynamic_cast<const appPlatformUpstreamError*>(detail)) return "appPlatformUpstreamError";
  if (dynamic_cast<const auth::tokenExchangeError*>(detail)) return "tokenExchangeError";
  if (dynamic_cast<const base::http::NetworkError*>(detail)) return "NetworkError";
  if (dynamic_cast<const base::JsonError*>(detail)) return "JsonError";
  // Dereferencing gives typeid the dynamic type of the detail rather than the base class.
  return DemangledName(typeid(*detail));
}

std::string upstreamStatusReasonOf(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr) return "";
  std::optional<appPlatformStatus> st = ReadAppPlatformStatus(up->body);
  return st ? st->reason : "";
}

bool isTerminalUpstreamError(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up == nullptr) return false;
  const int s = up->status;
  // These may succeed on a later try. Of the rest, 200 to 399 is not terminal either, so 302 gives
  // false while 404 and 101 give true.
  if (s == 408 || s == 429 || s >= 500) return false;
  return !(s >= 200 && s <= 399);
}

bool isNamespaceGlobalUpstreamError(const base::Error& err) {
  // Must come first: a mint that hit a deadline would otherwise reach the last line and count as
  // namespace-wide.
  if (base::Is(err, auth::ErrMintAccessToken())) return false;
  if (const auto* up = base::As<appPlatformUpstreamError>(err)) {
    // 401 and 403 depend on the caller's identity; other statuses, 404 included, count for the
    // whole namespace.
    return up->status != 401 && up->status != 403;
  }
  if (base::http::IsNetworkError(err)) return true;
  return IsDeadline(err);
}

}  // namespace plugin
