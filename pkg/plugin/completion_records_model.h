// The completion record: the object the app writes into the host's resource API (one per
// completion or attempt), its spec as written and as read back, the record names, and the
// decoding of a stored record for a read-merge-replace. This is the one place where the
// record's format is defined.
//
//   completionRecordObject obj;
//   obj.api_version = AppGroupVersion();
//   obj.metadata.name = completionRecordName(user_id, req.idempotency_key);
//   obj.spec = spec;                          // from buildCompletionSpec
//   std::string body = encodeCompletionRecordObject(obj);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_tree.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace plugin {

inline constexpr std::string_view kCompletionRecordKind = "CompletionRecord";
inline constexpr std::string_view kCompletionRecordsResource = "completionrecords";

// The allowed values of "source", "guideCategory" and "platform", matched exactly.
inline constexpr std::array<std::string_view, 3> completionSources = {"objectives", "manual",
                                                                      "skipped"};
inline constexpr std::array<std::string_view, 3> guideCategories = {"interactive", "documentation",
                                                                    "learning-journey"};
inline constexpr std::array<std::string_view, 2> completionPlatforms = {"oss", "cloud"};

template <size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// The "spec" member as written, encoded in exactly this member order.
struct completionRecordWriteSpec {
  std::string guide_id;            // "guideId"
  std::string guide_source;        // "guideSource"
  std::string guide_title;         // "guideTitle"
  std::string path_id;             // "pathId"
  std::string source;              // "source"
  std::string completed_at;        // "completedAt", left out when empty (partial attempts)
  int64_t duration_seconds = 0;    // "durationSeconds"
  int64_t completion_percent = 0;  // "completionPercent"
  std::string guide_category;      // "guideCategory"
  std::string platform;            // "platform"
  std::string user_id;             // "userId"
  std::string user_login;          // "userLogin"
  std::string user_display_name;   // "userDisplayName"
  std::string recorded_at;         // "recordedAt"
  int64_t org_id = 0;              // "orgId"
  std::string stack_namespace;     // "stackNamespace"
  int64_t schema_version = 1;      // "schemaVersion"
  // Never encoded: an attempt's create writes it into the attempt-started-at annotation.
  std::string attempt_started_at;

  friend bool operator==(const completionRecordWriteSpec&,
                         const completionRecordWriteSpec&) = default;
};

struct completionRecordObjectMeta {
  std::string name;
  std::string namespace_;
  std::map<std::string, std::string> annotations;  // left out when empty
};

// The object as created: "apiVersion", "kind", "metadata", "spec", in this order.
struct completionRecordObject {
  std::string api_version;
  std::string kind = std::string(kCompletionRecordKind);
  completionRecordObjectMeta metadata;
  completionRecordWriteSpec spec;
};

void EncodeJSON(base::JsonWriter& w, const completionRecordWriteSpec& spec);
void EncodeJSON(base::JsonWriter& w, const completionRecordObject& obj);
std::string encodeCompletionRecordObject(const completionRecordObject& obj);

// The read view: what listing produces and the index, assignments and insights consume.
struct completionRecordSpec {
  std::string user_id;
  std::string user_login;
  std::string user_display_name;
  std::string guide_id;
  std::string guide_source;
  std::string guide_title;
  std::string guide_category;
  std::string path_id;
  std::string source;
  std::string completed_at;  // non-empty: a done record; empty: a partial attempt
  std::string recorded_at;
  int64_t completion_percent = 0;
  int64_t duration_seconds = 0;
  // Not in the stored "spec" member: the updated-timestamp annotation when it parses as a
  // completion time, else "recordedAt"; and the attempt-started-at annotation as stored.
  std::string last_updated_at;
  std::string attempt_started_at;

  friend bool operator==(const completionRecordSpec&, const completionRecordSpec&) = default;
};

// (decodeCompletionRecordSpec, in completion_records_read_view.h, reads a stored spec into it.)
// Fills the two fields that come from annotations (the values of the updated-timestamp and the
// attempt-started-at annotations, empty when absent). Call after the "spec" member is decoded.
void setCompletionRecordAnnotations(completionRecordSpec* out, std::string_view updated_timestamp,
                                    std::string_view attempt_started_at);
// The read view of a spec just written, for the steps that follow a write: the members a
// satisfaction check reads, the rest left empty.
completionRecordSpec completionReadViewOf(const completionRecordWriteSpec& spec);

// A read view whose members are views: into the text of the page that it was read from, valid
// as long as the page, or into a completionRecordSpec.
struct completionRecordRef {
  std::string_view user_id;
  std::string_view user_login;
  std::string_view user_display_name;
  std::string_view guide_id;
  std::string_view guide_source;
  std::string_view guide_title;
  std::string_view guide_category;
  std::string_view path_id;
  std::string_view source;
  std::string_view completed_at;
  std::string_view recorded_at;
  int64_t completion_percent = 0;
  int64_t duration_seconds = 0;
  std::string_view last_updated_at;
  std::string_view attempt_started_at;

  // The members of `r`, valid as long as `r` and its texts are.
  static completionRecordRef Of(const completionRecordSpec& r);
  // A read view that owns copies of the texts.
  completionRecordSpec ToSpec() const;
};

// "completion-" and the first 16 bytes of SHA-256 over userId, a 0x00 byte and the key, in
// lower-case hex: 43 characters. Inputs are hashed by length, embedded zero bytes included.
std::string completionRecordName(std::string_view userId, std::string_view idempotencyKey);
// The same over userId, 0x00, "attempt", 0x00 and the attempt identifier.
std::string completionAttemptRecordName(std::string_view userId, std::string_view attemptId);

// A record read back for update: the whole object, numbers as their exact text, and its spec.
struct storedCompletionRecord {
  base::Json raw;
  completionRecordWriteSpec spec;
};

// Decodes a stored record. The body must be one JSON object; "metadata"."managedFields" is
// dropped from the raw object. Its "spec" (absent or null: empty) is read with strict types
// (text members strings or null, integers within 64 bits). Failures are
// "completion records: decode object: ..." and "completion records: decode spec: ...", both
// carrying the JSON error detail, so that diagnostics classify them as "invalid-json".
base::Result<storedCompletionRecord> decodeStoredCompletionRecord(std::string_view body);

}  // namespace plugin
