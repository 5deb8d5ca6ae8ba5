// Fuzz target: decodeCompletionRecordPage. Oracles beyond "no crash": the page agrees exactly
// with the On-Demand reference decode (the same records and token, or the same refusal), a
// refusal is "invalid-json" with the JSON error detail or the message of a "spec" member that
// failed, and every accepted record's last-update time is a completion time or its "recordedAt".
#include <string>

#include "base/json_error.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/fuzz/fuzz_check.h"
#include "pkg/plugin/guide_diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = plugin::fuzz::AsText(data, size);
  std::string body(text);
  base::Result<plugin::completionRecordPage> page = plugin::decodeCompletionRecordPage(body);
  FUZZ_CHECK(body == text, "the decoder changed the body");
  std::string again(text);
  base::Result<plugin::completionRecordPage> reference =
      plugin::decodeCompletionRecordPageOnDemand(again);
  FUZZ_CHECK(page.ok() == reference.ok(), "fast path and reference disagree on acceptance");
  if (!page.ok()) {
    const base::Error& err = page.error();
    FUZZ_CHECK(err.Message() == reference.error().Message(), "refusals worded differently");
    FUZZ_CHECK(plugin::classifyGuideProxyError(err).reason == "invalid-json",
               "refusal not classified invalid-json");
    FUZZ_CHECK(
        base::IsJsonError(err) || err.Message().rfind("completion records: decode spec: ", 0) == 0,
        "refusal without the JSON error detail");
    return 0;
  }
  FUZZ_CHECK(page->continue_token == reference->continue_token, "continue tokens differ");
  FUZZ_CHECK(page->records == reference->records, "records differ from the reference decode");
  for (const plugin::completionRecordSpec& r : page->records) {
    FUZZ_CHECK(r.last_updated_at == r.recorded_at ||
                   plugin::parseCompletionTime(r.last_updated_at).has_value(),
               "last update neither a completion time nor recordedAt");
  }
  return 0;
}
