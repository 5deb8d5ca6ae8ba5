// Fuzz target: decodeStoredCompletionRecord. Oracles beyond "no crash": a refusal is one of
// the two messages and carries the JSON error detail (so diagnostics say "invalid-json"); an
// accepted record is an object without managed fields whose encoding parses back to the same
// tree, whose spec holds exactly what the tree's "spec" says, and whose read view agrees.
#include <simdjson.h>

#include <charconv>
#include <string>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_read_view.h"
#include "pkg/plugin/fuzz/fuzz_check.h"

namespace {

using plugin::completionRecordSpec;
using plugin::completionRecordWriteSpec;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The last non-null occurrence of a text member, as the decoder keeps it.
std::string Text(const base::Json& spec, std::string_view key) {
  std::string out;
  for (const auto& [k, v] : spec.members()) {
    if (k == key && v.is_string()) out = v.text();
  }
  return out;
}

int64_t Integer(const base::Json& spec, std::string_view key, int64_t fallback) {
  int64_t out = fallback;
  for (const auto& [k, v] : spec.members()) {
    if (k == key && v.is_number()) {
      std::from_chars(v.text().data(), v.text().data() + v.text().size(), out);
    }
  }
  return out;
}

void CheckSpecAgainstTree(const base::Json* spec, const completionRecordWriteSpec& got) {
  static const base::Json kEmpty = base::Json::Object();
  const base::Json& s = spec != nullptr && spec->is_object() ? *spec : kEmpty;
  FUZZ_CHECK(got.guide_id == Text(s, "guideId"), "guideId");
  FUZZ_CHECK(got.user_id == Text(s, "userId"), "userId");
  FUZZ_CHECK(got.guide_source == Text(s, "guideSource"), "guideSource");
  FUZZ_CHECK(got.completed_at == Text(s, "completedAt"), "completedAt");
  FUZZ_CHECK(got.stack_namespace == Text(s, "stackNamespace"), "stackNamespace");
  FUZZ_CHECK(got.completion_percent == Integer(s, "completionPercent", 0), "completionPercent");
  FUZZ_CHECK(got.org_id == Integer(s, "orgId", 0), "orgId");
  FUZZ_CHECK(got.schema_version == Integer(s, "schemaVersion", 0), "schemaVersion");
}

// The read view of the same body, through simdjson On-Demand; only for bodies with one "spec".
void CheckReadView(std::string_view body, const completionRecordWriteSpec& want) {
  simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  FUZZ_CHECK(!parser.iterate(padded).get(doc), "On-Demand refuses an accepted body");
  simdjson::ondemand::value spec;
  if (doc.find_field("spec").get(spec)) return;  // absent
  completionRecordSpec view;
  base::Error err = plugin::decodeCompletionRecordSpec(spec, &view);
  FUZZ_CHECK(err.ok(), "read view refuses a spec the write spec accepts");
  FUZZ_CHECK(view.guide_id == want.guide_id && view.user_id == want.user_id &&
                 view.completed_at == want.completed_at && view.source == want.source &&
                 view.completion_percent == want.completion_percent &&
                 view.duration_seconds == want.duration_seconds,
             "read view differs from the write spec");
}

size_t CountMembers(const base::Json& obj, std::string_view key) {
  size_t n = 0;
  for (const auto& m : obj.members()) n += m.first == key ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = plugin::fuzz::AsText(data, size);
  base::Result<plugin::storedCompletionRecord> rec = plugin::decodeStoredCompletionRecord(body);
  if (!rec.ok()) {
    const std::string msg = rec.error().Message();
    FUZZ_CHECK(StartsWith(msg, "completion records: decode object: ") ||
                   StartsWith(msg, "completion records: decode spec: "),
               "unlisted message");
    FUZZ_CHECK(base::IsJsonError(rec.error()), "refusal without the JSON error detail");
    return 0;
  }
  const base::Json& raw = rec->raw;
  FUZZ_CHECK(raw.is_object(), "accepted a non-object");
  if (const base::Json* metadata = raw.Find("metadata"); metadata && metadata->is_object()) {
    FUZZ_CHECK(metadata->Find("managedFields") == nullptr, "managedFields kept");
  }
  base::Result<base::Json> again = base::ParseJson(raw.Encode());
  FUZZ_CHECK(again.ok() && *again == raw, "raw object changed through encode and parse");
  CheckSpecAgainstTree(raw.Find("spec"), rec->spec);
  if (CountMembers(raw, "spec") <= 1) CheckReadView(body, rec->spec);
  return 0;
}
