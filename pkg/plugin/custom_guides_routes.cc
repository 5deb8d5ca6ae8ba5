/*
 * Answers the three read requests for custom guides. The list and the single read go through the
 * shared read gate and hand out stored objects unchanged, while the repository request checks
 * method, identity and configuration itself, drains the catalogue and answers with normalised
 * entries. Its failures split in two: those a retry would not cure are a 200 with the capability
 * off and a reason, the others a 503 asking the caller to come back. Each handler finishes its
 * drain before it writes, so a late failure cannot follow a half-written answer.
 */
#include "pkg/plugin/custom_guides_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/app_platform_read.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/custom_guides_lister.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/route_gate.h"

namespace plugin {

namespace {

constexpr auto kListDrainTimeout = std::chrono::seconds(30);
constexpr auto kRepositoryDrainTimeout = std::chrono::seconds(60);
constexpr std::string_view kListOperation = "list";

// The next code point of `s` from `*i`, which moves past it; a byte that starts no valid UTF-8
// sequence reads as U+FFFD and moves by one.
char32_t NextCodePoint(std::string_view s, size_t* i) {
  // Plain char may be signed, and a byte such as 0xC4 would then be negative and fail the range
  // tests below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(*i);
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  // A length still 0 after the tests means a byte that cannot lead a sequence, such as a stray
  // 0x85.
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes, used below to refuse overlong forms.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // The length is checked before the loop reads on, so a sequence cut off by the end of the string
  // is never read past it.
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      // Moving by one byte only lets the next byte be read for itself: in C4 2F the "/" is still
      // seen and refused.
      ++*i;
      return 0xFFFD;
    }
    // Each following byte adds six bits: C2 85 gives 0x02 shifted to 0x80, plus 0x05, which is
    // U+0085.
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF would give 0x2F, but two bytes start at 0x80, so it is not valid UTF-8; nor are
  // surrogates or values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return 0xFFFD;
  }
  *i += len;
  return cp;
}

void writeRepositoryAnswer(ResponseWriter& w, const customGuideRepositoryResponse& response) {
  writeJSON(w, response, 200);
}

// The capability keeps its default of false and the guides stay empty, so only the reason and the
// diagnostic need setting.
customGuideRepositoryResponse unavailableAnswer(std::string reason,
                                                guideProxyDiagnostic diagnostic) {
  customGuideRepositoryResponse out;
  out.reason = std::move(reason);
  out.diagnostics = std::move(diagnostic);
  return out;
}

}  // namespace

bool isValidCustomGuideName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The loop header has no step because NextCodePoint moves the index by at least one byte each
  // time, which also makes the loop end.
  for (size_t i = 0; i < name.size();) {
    const char32_t cp = NextCodePoint(name, &i);
    if (cp == '/' || cp == '\\' || cp == '%' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      return false;
    }
  }
  return true;
}

void handleCustomGuides(App& app, ResponseWriter& w, const Request& r) {
  std::optional<appPlatformBackend> backend =
      appPlatformReadClient(app, w, r, kCustomGuideResource, kListOperation);
  // The gate has already written the refusal when it gives no backend, so nothing more may be
  // written here.
  if (!backend) return;
  base::Result<std::vector<std::string>> items = [&] {
    // The caller's own cancellation still applies: nobody waits for a list that was given up.
    const base::Context ctx = r.ctx.WithTimeout(kListDrainTimeout);
    return backend->client->drainGuideResources(ctx, backend->ns, kCustomGuidesListBytes);
  }();
  if (!items.ok()) {
    writeAppPlatformReadFailure(w, "app platform read failed", items.error(), kCustomGuideResource,
                                kListOperation);
    return;
  }
  writeJSON(
      w,
      [&](base::JsonWriter& j) {
        j.BeginObject();
        j.Key("items");
        j.BeginArray();
        // The stored text goes out as it is; parsing and writing it again could change long
        // numbers or escapes.
        for (const std::string& item : *items) j.Raw(item);
        j.EndArray();
        j.EndObject();
      },
      200);
}

void handleCustomGuide(App& app, ResponseWriter& w, const Request& r) {
  const std::string name = r.QueryValue("name");
  if (!isValidCustomGuideName(name)) {
    writeError(w, "invalid guide name", 400);
    return;
  }
  handleAppPlatformRead(app, w, r, kCustomGuideResource, name, kCustomGuideReadBytes);
}

void handleCustomGuideRepository(App& app, ResponseWriter& w, const Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  const identityOutcome outcome = subjectFromIDToken(app, r).outcome;
  // This comes before the backend is resolved, so a caller without a verified identity causes no
  // catalogue request.
  if (outcome != identityOutcome::identityVerified) {
    writeRepositoryAnswer(
        w, unavailableAnswer(std::string(identityReason(outcome)),
                             identityDiagnostic(kCustomGuideResource, kListOperation)));
    return;
  }
  customGuideBackend backend = resolveCustomGuideBackend(app, r);
  if (!backend) {
    writeRepositoryAnswer(
        w, unavailableAnswer(std::move(backend.reason),
                             configurationDiagnostic(kCustomGuideResource, kListOperation)));
    return;
  }

  const sdk::log::Logger logger = app.ctxLogger(r.ctx);
  customGuideDrain drained = [&] {
    // A caller that goes away does not abort a drain under way; the time limit bounds it.
    const base::Context ctx = r.ctx.WithoutCancel().WithTimeout(kRepositoryDrainTimeout);
    return drainCustomGuides(ctx, backend.ns, *backend.lister, logger);
  }();

  if (drained.err.ok()) {
    // The count has to be logged before the entries are moved into the answer below.
    logger.Debug("custom guide catalogue served", "namespace", backend.ns, "pages", drained.pages,
                 "guides", drained.entries.size());
    customGuideRepositoryResponse out;
    out.available = true;
    out.guides = std::move(drained.entries);
    out.as_of = formatCompletionTimeUTC(completionInstantOf(base::Clock::Real().Now()), false);
    writeRepositoryAnswer(w, out);
    return;
  }

  // Used for the log lines only. The answers take their diagnostic from appPlatformDiagnostic,
  // which names 401 and 403 more closely.
  const guideProxyDiagnostic classified = classifyGuideProxyError(drained.err);
  if (isTerminalUpstreamError(drained.err)) {
    logger.Info("custom guide catalogue unavailable (terminal)", "namespace", backend.ns, "reason",
                classified.reason);
    const auto* up = base::As<appPlatformUpstreamError>(drained.err);
    writeRepositoryAnswer(
        w, unavailableAnswer(
               fmt::format("upstream-{}", up != nullptr ? up->status : 0),
               *appPlatformDiagnostic(drained.err, kCustomGuideResource, kListOperation)));
    return;
  }
  logger.Info("custom guide catalogue unavailable (transient)", "namespace", backend.ns, "reason",
              classified.reason);
  writeCustomGuideUnavailable(app, w, drained.err);
}

void writeCustomGuideUnavailable(App& app, ResponseWriter& w, const base::Error& err) {
  (void)app;
  // The fixed "30" is sent whatever wait the upstream asked for, and the last argument puts
  // "diagnostics" before "error".
  writeRetryLater(w, 503, "custom-guide-repository-unavailable",
                  appPlatformDiagnostic(err, kCustomGuideResource, kListOperation), "30",
                  errorKeys::diagnosticsFirst);
}

void EncodeJSON(base::JsonWriter& j, const customGuideRepositoryResponse& response) {
  j.BeginObject();
  if (response.diagnostics) {
    j.Key("diagnostics");
    response.diagnostics->WriteJson(j);
  }
  j.Key("capability");
  j.BeginObject();
  j.BoolMember("available", response.available);
  j.StringMemberOmitEmpty("reason", response.reason);
  j.EndObject();
  // Written even when there are no guides, so a reader finds an array in every answer.
  j.Key("guides");
  j.BeginArray();
  for (const customGuideRepositoryEntry& e : response.guides) EncodeJSON(j, e);
  j.EndArray();
  j.StringMemberOmitEmpty("asOf", response.as_of);
  j.EndObject();
}

}  // namespace plugin
