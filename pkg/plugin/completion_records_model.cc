/*
 * Turns completion records into JSON and back, and derives their names. For a write, the spec goes
 * through the EncodeJSON overloads in a fixed member order, under a name hashed from the user and
 * a key. A record fetched for update is parsed into a JSON tree that keeps unknown members and
 * exact numbers, and a typed spec is then filled from that tree. Listing takes another path:
 * decodeCompletionRecordSpec streams one spec into the smaller read view, after which
 * setCompletionRecordAnnotations adds the fields that depend on annotations.
 */
#include "pkg/plugin/completion_records_model.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/json_error.h"
#include "pkg/plugin/completion_records_read_view.h"
#include "pkg/plugin/completion_records_time.h"

namespace plugin {

namespace {

// Both kinds of name end here. The result depends on nothing but the input bytes, so a repeated
// submission gets the same name; changing the prefix, the cut or the hashed bytes would give
// existing completions different names.
std::string RecordName(std::string_view digest_input) {
  return "completion-" + base::crypto::Sha256Hex(digest_input).substr(0, 32);
}

// The write spec's members by key, for reading a stored spec back.
std::string* TextMember(completionRecordWriteSpec& s, std::string_view key) {
  // The pointer leads into `s` and is valid as long as `s` is. Keys match exactly, case included,
  // and nullptr means "not a text member", not an error.
  if (key == "guideId") return &s.guide_id;
  if (key == "guideSource") return &s.guide_source;
  if (key == "guideTitle") return &s.guide_title;
  if (key == "pathId") return &s.path_id;
  if (key == "source") return &s.source;
  if (key == "completedAt") return &s.completed_at;
  if (key == "guideCategory") return &s.guide_category;
  if (key == "platform") return &s.platform;
  if (key == "userId") return &s.user_id;
  if (key == "userLogin") return &s.user_login;
  if (key == "userDisplayName") return &s.user_display_name;
  if (key == "recordedAt") return &s.recorded_at;
  if (key == "stackNamespace") return &s.stack_namespace;
  return nullptr;
}

// Asked only after TextMember has found nothing. Together the two cover each key that EncodeJSON
// writes; a member added there needs an entry here or above, or it is lost when a stored spec is
// read back.
int64_t* IntegerMember(completionRecordWriteSpec& s, std::string_view key) {
  if (key == "durationSeconds") return &s.duration_seconds;
  if (key == "completionPercent") return &s.completion_percent;
  if (key == "orgId") return &s.org_id;
  if (key == "schemaVersion") return &s.schema_version;
  return nullptr;
}

// The integer of a number's exact text: no fraction or exponent, within signed 64 bits.
std::optional<int64_t> ExactInteger(const std::string& text) {
  // Refuses 60.0 and 1e3 although their values are whole: the spelling counts, not the value.
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end must also be the end of the
  // text. A number out of range, such as 9223372036854775808, one above the maximum, is reported
  // through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Null leaves a member as it is, as an absent key does.
base::Error DecodeWriteSpec(const base::Json& spec, completionRecordWriteSpec* out) {
  if (spec.is_null()) return {};
  if (!spec.is_object()) return base::JsonTypeError("spec is not an object");
  for (const auto& [key, value] : spec.members()) {
    if (value.is_null()) continue;
    if (std::string* text = TextMember(*out, key)) {
      if (!value.is_string()) {
        return base::JsonTypeError(fmt::format("spec.{}: expected a string", key));
      }
      *text = value.text();
    } else if (int64_t* number = IntegerMember(*out, key)) {
      std::optional<int64_t> v;
      if (value.is_number()) v = ExactInteger(value.text());
      // `v` is still empty both for a value that is not a number and for a number that is not an
      // exact integer, so one error serves both. Members read before the failure stay filled in,
      // so the caller must drop the spec.
      if (!v) return base::JsonTypeError(fmt::format("spec.{}: expected an integer", key));
      *number = *v;
    }
  }
  // Keys known to neither lookup were passed over without error; they survive in the raw object
  // that the caller keeps.
  return {};
}

}  // namespace

// The order of these calls is the order of the stored members, which the model test compares byte
// for byte.
void EncodeJSON(base::JsonWriter& w, const completionRecordWriteSpec& s) {
  w.BeginObject();
  w.StringMember("guideId", s.guide_id);
  w.StringMember("guideSource", s.guide_source);
  w.StringMember("guideTitle", s.guide_title);
  w.StringMember("pathId", s.path_id);
  w.StringMember("source", s.source);
  w.StringMemberOmitEmpty("completedAt", s.completed_at);
  w.IntMember("durationSeconds", s.duration_seconds);
  w.IntMember("completionPercent", s.completion_percent);
  w.StringMember("guideCategory", s.guide_category);
  w.StringMember("platform", s.platform);
  w.StringMember("userId", s.user_id);
  w.StringMember("userLogin", s.user_login);
  w.StringMember("userDisplayName", s.user_display_name);
  w.StringMember("recordedAt", s.recorded_at);
  w.IntMember("orgId", s.org_id);
  w.StringMember("stackNamespace", s.stack_namespace);
  w.IntMember("schemaVersion", s.schema_version);
  w.EndObject();
}

void EncodeJSON(base::JsonWriter& w, const completionRecordObject& obj) {
  w.BeginObject();
  w.StringMember("apiVersion", obj.api_version);
  w.StringMember("kind", obj.kind);
  w.Key("metadata");
  w.BeginObject();
  w.StringMember("name", obj.metadata.name);
  w.StringMember("namespace", obj.metadata.namespace_);
  // The annotations are a std::map, so they come out sorted by key whatever the order of
  // insertion, and equal objects encode to equal bytes.
  w.StringMapMemberOmitEmpty("annotations", obj.metadata.annotations);
  w.EndObject();
  w.Key("spec");
  EncodeJSON(w, obj.spec);
  w.EndObject();
}

std::string encodeCompletionRecordObject(const completionRecordObject& obj) {
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, obj);
  return out;
}

// Reads the object in one forward pass, so each value has to be read or skipped before the next
// field. Fields whose keys are absent keep what `out` held, so callers start from a default
// record.
base::Error decodeCompletionRecordSpec(simdjson::ondemand::value& spec, completionRecordSpec* out) {
  if (base::IsJsonNull(spec)) return {};
  simdjson::ondemand::object obj;
  if (auto e = spec.get_object().get(obj)) return base::JsonDecodeError(e, "spec");
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    // Iterating yields results, not fields: a syntax error between members appears here and ends
    // the decoding.
    if (auto e = std::move(field_result).get(field)) return base::JsonDecodeError(e, "spec");
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return base::JsonDecodeError(e, "spec");
    simdjson::ondemand::value value = field.value();
    std::string* text = key == "userId"            ? &out->user_id
                        : key == "userLogin"       ? &out->user_login
                        : key == "userDisplayName" ? &out->user_display_name
                        : key == "guideId"         ? &out->guide_id
                        : key == "guideSource"     ? &out->guide_source
                        : key == "guideTitle"      ? &out->guide_title
                        : key == "guideCategory"   ? &out->guide_category
                        : key == "pathId"          ? &out->path_id
                        : key == "source"          ? &out->source
                        : key == "completedAt"     ? &out->completed_at
                        : key == "recordedAt"      ? &out->recorded_at
                                                   : nullptr;
    if (text != nullptr) {
      RETURN_IF_ERROR(base::ReadJsonOptionalString(value, text));
      continue;
    }
    int64_t* number = key == "completionPercent" ? &out->completion_percent
                      : key == "durationSeconds" ? &out->duration_seconds
                                                 : nullptr;
    if (number != nullptr) {
      // The optional keeps null apart from 0: a null leaves the field as it was.
      std::optional<int64_t> v;
      RETURN_IF_ERROR(base::ReadJsonOptionalInt64(value, &v));
      if (v) *number = *v;
      continue;
    }
    // An unread value would be stepped over without a full check. Skipping it explicitly makes a
    // fault inside an unknown member, such as [1,], fail the spec.
    RETURN_IF_ERROR(base::SkipJsonValue(value));
  }
  return {};
}

void setCompletionRecordAnnotations(completionRecordSpec* out, std::string_view updated_timestamp,
                                    std::string_view attempt_started_at) {
  // The annotation is copied as written, without normalising. With "yesterday" and a "recordedAt"
  // of 2024-03-01T00:00:00Z, the result is the latter. Run before the spec is decoded, this would
  // copy an empty recorded_at.
  out->last_updated_at = !updated_timestamp.empty() && parseCompletionTime(updated_timestamp)
                             ? std::string(updated_timestamp)
                             : out->recorded_at;
  out->attempt_started_at = std::string(attempt_started_at);
}

// Names, duration, recorded_at and both annotation fields are not copied, so code that sorts or
// reports by them cannot use this view.
completionRecordSpec completionReadViewOf(const completionRecordWriteSpec& spec) {
  completionRecordSpec v;
  v.user_id = spec.user_id;
  v.guide_id = spec.guide_id;
  v.guide_source = spec.guide_source;
  v.guide_title = spec.guide_title;
  v.guide_category = spec.guide_category;
  v.path_id = spec.path_id;
  v.source = spec.source;
  v.completed_at = spec.completed_at;
  v.completion_percent = spec.completion_percent;
  return v;
}

std::string completionRecordName(std::string_view userId, std::string_view idempotencyKey) {
  std::string input;
  input.reserve(userId.size() + 1 + idempotencyKey.size());
  input.append(userId);
  // The zero byte marks where the user ends: "ab" with "c" and "a" with "bc" would otherwise both
  // hash "abc".
  input.push_back('\0');
  input.append(idempotencyKey);
  return RecordName(input);
}

std::string completionAttemptRecordName(std::string_view userId, std::string_view attemptId) {
  // The explicit length keeps the trailing zero byte: 7 letters and 1 separator. Built from the
  // literal alone, the view would stop before it and the hashed bytes would change.
  static constexpr std::string_view kAttempt("attempt\0", 8);
  std::string input;
  input.reserve(userId.size() + 1 + kAttempt.size() + attemptId.size());
  input.append(userId);
  input.push_back('\0');
  input.append(kAttempt);
  input.append(attemptId);
  return RecordName(input);
}

base::Result<storedCompletionRecord> decodeStoredCompletionRecord(std::string_view body) {
  base::Result<base::Json> parsed = base::ParseJson(body);
  if (!parsed.ok()) return base::Errorf("completion records: decode object: {}", parsed.error());
  storedCompletionRecord record;
  // The struct's default of 1 is meant for new records. This must come before DecodeWriteSpec,
  // which overwrites it only when the key is present and not null.
  record.spec.schema_version = 0;  // what a stored spec without the key holds
  record.raw = std::move(parsed).value();
  // ParseJson also accepts other JSON values, such as [] or null, which cannot be a record.
  if (!record.raw.is_object()) {
    return base::Errorf("completion records: decode object: {}",
                        base::JsonTypeError("not a JSON object"));
  }
  // Missing or oddly typed metadata is let through; only the spec is checked by type.
  if (base::Json* metadata = record.raw.Find("metadata"); metadata && metadata->is_object()) {
    metadata->Erase("managedFields");
  }
  const base::Json* spec = record.raw.Find("spec");
  if (spec != nullptr) {
    if (base::Error err = DecodeWriteSpec(*spec, &record.spec); !err.ok()) {
      return base::Errorf("completion records: decode spec: {}", err);
    }
  }
  return record;
}

}  // namespace plugin
