// Fuzz target: the completion write body, from bytes to a stored spec. Oracles beyond "no
// crash": the decoder agrees with the simdjson-based tree on which bodies are well-formed and
// on every decoded member; every accepted spec is within its bounds and survives an encode and
// decode unchanged; every refusal is one of the listed messages; boundedIdentityField output is
// valid UTF-8 within its limit.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/json_tree.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_validation.h"
#include "pkg/plugin/completion_records_write_request.h"
#include "pkg/plugin/fuzz/fuzz_check.h"
#include "sdk/backend/log/log.h"

namespace plugin::fuzz {
namespace {

// 2025-03-04T05:06:07Z: the seeds' times lie around it.
const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1741064767));

const std::set<std::string>& ValidationMessages() {
  static const std::set<std::string> messages = [] {
    std::set<std::string> m = {"guideId and guideSource are required",
                               "idempotencyKey is required",
                               "invalid source",
                               "invalid guideCategory",
                               "invalid platform",
                               "completionPercent out of range",
                               "invalid attemptId",
                               "invalid attemptStartedAt",
                               "completedAt is not a valid RFC 3339 timestamp",
                               "completedAt is in the future",
                               "completedAt is too far in the past"};
    const std::pair<const char*, int> bounded[] = {{"guideId", 256},        {"guideSource", 256},
                                                   {"pathId", 256},         {"guideTitle", 1024},
                                                   {"idempotencyKey", 256}, {"attemptId", 256}};
    for (const auto& [name, max] : bounded) {
      m.insert(std::string(name) + " exceeds " + std::to_string(max) + " bytes");
      m.insert(std::string(name) + " contains invalid UTF-8");
      m.insert(std::string(name) + " contains control characters");
    }
    return m;
  }();
  return messages;
}

bool HasControl(std::string_view s) {
  // Valid UTF-8 is assumed: control characters are single bytes there.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void CheckBoundedText(std::string_view v, size_t max) {
  FUZZ_CHECK(v.size() <= max, "text over its bound");
  FUZZ_CHECK(isValidUTF8(v), "text not valid UTF-8");
  FUZZ_CHECK(!HasControl(v), "text with control characters");
}

// An escape "\uD800" to "\uDFFF": the tree (simdjson) refuses lone ones, the body decoder keeps
// them for validation to report, so the two are only compared without such escapes.
bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

bool IsTextKey(std::string_view k) {
  static const std::set<std::string_view> keys = {
      "guideSource", "guideId",  "guideTitle",     "guideCategory", "pathId",          "source",
      "completedAt", "platform", "idempotencyKey", "attemptId",     "attemptStartedAt"};
  return keys.count(k) > 0;
}

bool IsIntegerKey(std::string_view k) { return k == "completionPercent" || k == "durationMs"; }

bool FitsInt64(const base::Json& v) {
  if (!v.is_number() || v.text().find_first_of(".eE") != std::string::npos) return false;
  const std::string& t = v.text();
  const bool negative = t[0] == '-';
  std::string digits = negative ? t.substr(1) : t;
  const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// What the body decoder must make of a well-formed object: accepted unless a listed member
// has the wrong type; its members as the last occurrence says.
void CompareWithTree(const base::Json& tree, const base::Result<completionWriteRequest>& got) {
  bool typed = true;
  for (const auto& [key, value] : tree.members()) {
    if (IsTextKey(key)) {
      typed = typed && (value.is_string() || value.is_null());
    } else if (IsIntegerKey(key)) {
      typed = typed && (value.is_null() || FitsInt64(value));
    }
  }
  FUZZ_CHECK(got.ok() == typed, "body decoder and tree disagree on acceptance");
  if (!typed) return;
  auto text = [&](std::string_view key) {
    const base::Json* v = tree.Find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  FUZZ_CHECK(got->guide_id == text("guideId"), "guideId differs");
  FUZZ_CHECK(got->guide_source == text("guideSource"), "guideSource differs");
  FUZZ_CHECK(got->guide_title == text("guideTitle"), "guideTitle differs");
  FUZZ_CHECK(got->idempotency_key == text("idempotencyKey"), "idempotencyKey differs");
  FUZZ_CHECK(got->attempt_started_at == text("attemptStartedAt"), "attemptStartedAt differs");
  const base::Json* d = tree.Find("durationMs");
  if (d == nullptr || d->is_null()) {
    FUZZ_CHECK(!got->duration_ms.has_value(), "durationMs given from nothing");
  } else {
    int64_t want_ms = 0;
    std::from_chars(d->text().data(), d->text().data() + d->text().size(), want_ms);
    FUZZ_CHECK(got->duration_ms == want_ms, "durationMs differs");
  }
}

void CheckAcceptedSpec(const completionWriteRequest& req, const completionRecordWriteSpec& s) {
  const completionInstant now = completionInstantOf(kNow);
  CheckBoundedText(s.guide_id, 256);
  CheckBoundedText(s.guide_source, 256);
  CheckBoundedText(s.path_id, 256);
  CheckBoundedText(s.guide_title, 1024);
  CheckBoundedText(req.idempotency_key, 256);
  CheckBoundedText(req.attempt_id, 256);
  FUZZ_CHECK(!s.guide_id.empty() && !s.guide_source.empty(), "guide identity missing");
  FUZZ_CHECK(hasNonSpace(req.idempotency_key), "blank idempotencyKey accepted");
  FUZZ_CHECK(!hasOuterSpace(req.attempt_id), "attemptId with outer space accepted");
  FUZZ_CHECK(isOneOf(completionSources, s.source), "source outside its set");
  FUZZ_CHECK(isOneOf(guideCategories, s.guide_category), "guideCategory outside its set");
  FUZZ_CHECK(isOneOf(completionPlatforms, s.platform), "platform outside its set");
  FUZZ_CHECK(s.completion_percent >= 0 && s.completion_percent <= 100, "percent out of range");
  FUZZ_CHECK(s.duration_seconds >= 0 && s.duration_seconds <= 86400, "duration out of range");
  std::optional<completionInstant> done = parseCompletionTime(s.completed_at);
  FUZZ_CHECK(
      done && *done <= now.PlusSeconds(300) && *done >= now.PlusSeconds(int64_t{-30} * 86400),
      "completedAt outside its window");
  if (!req.attempt_started_at.empty()) {
    std::optional<completionInstant> started = parseCompletionTime(req.attempt_started_at);
    FUZZ_CHECK(started && *started != kZeroCompletionInstant && *started <= now.PlusSeconds(300),
               "attemptStartedAt outside its window");
  }
  CheckBoundedText(s.user_login, 256);
  CheckBoundedText(s.user_display_name, 256);
  FUZZ_CHECK(s.recorded_at == "2025-03-04T05:06:07Z", "recordedAt is not now");
  FUZZ_CHECK(s.attempt_started_at.empty(), "attemptStartedAt set by the build");

  // Every member is valid UTF-8, so the writer changes nothing and the stored record decodes
  // back to the same spec.
  completionRecordObject obj;
  obj.api_version = "g/v1alpha1";
  obj.metadata.name = completionRecordName(s.user_id, req.idempotency_key);
  obj.metadata.namespace_ = s.stack_namespace;
  obj.spec = s;
  base::Result<storedCompletionRecord> back =
      decodeStoredCompletionRecord(encodeCompletionRecordObject(obj));
  FUZZ_CHECK(back.ok(), "encoded record does not decode");
  FUZZ_CHECK(back->spec == s, "spec changed through encode and decode");
  FUZZ_CHECK(obj.metadata.name.size() == 43, "record name length");
}

}  // namespace
}  // namespace plugin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugin;
  using namespace plugin::fuzz;
  const std::string_view body = AsText(data, size);
  static const base::FakeClock clock(kNow);
  static const sdk::log::Logger logger(nullptr);

  base::Result<completionWriteRequest> req = decodeCompletionWriteBody(body);
  if (!req.ok()) FUZZ_CHECK(req.error().Message() == "invalid request body", "decode message");

  if (size <= kCompletionWriteBodyLimit && isValidUTF8(body) && !HasSurrogateEscape(body)) {
    base::Result<base::Json> tree = base::ParseJson(body, kCompletionWriteMaxDepth);
    if (tree.ok() && tree->is_object()) {
      CompareWithTree(*tree, req);
    } else {
      FUZZ_CHECK(!req.ok(), "body decoder accepted what the tree refuses");
    }
  }

  // The identity fields come from tokens, not the body: feed them the raw bytes.
  const size_t max = size == 0 ? 0 : data[0] % 64;
  const std::string cleaned = boundedIdentityField(body, max);
  FUZZ_CHECK(cleaned.size() <= max, "identity field over its limit");
  FUZZ_CHECK(isValidUTF8(cleaned), "identity field not valid UTF-8");
  FUZZ_CHECK(!HasControl(cleaned), "identity field with control characters");

  if (!req.ok()) return 0;
  base::Result<completionRecordWriteSpec> spec =
      buildCompletionSpec(*req, {"user-1", body, req->guide_title}, "stacks-1", 7, clock, logger);
  if (!spec.ok()) {
    FUZZ_CHECK(ValidationMessages().count(spec.error().Message()) == 1, "unlisted message");
    return 0;
  }
  CheckAcceptedSpec(*req, *spec);
  return 0;
}
