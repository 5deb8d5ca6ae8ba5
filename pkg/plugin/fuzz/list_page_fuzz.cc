// Fuzz target: decodeCompletionRecordPage and decodeCompletionRecordPageView. Oracles beyond "no
// crash": the page agrees exactly with the On-Demand reference decode (the same records and
// token, or the same refusal), the page read in place agrees with both and views only its own
// text block (read after the other decodes have reused the thread's parsers), a
// refusal is "invalid-json" with the JSON error detail or the message of a "spec" member that
// failed, and every accepted record's last-update time is a completion time or its "recordedAt".
// The continue token peeked from the raw page lies in the body without quote or escape, and on
// a page with one list metadata and one token, both written plainly, it is the decoded token or
// nothing.
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "pkg/plugin/app_platform_list.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/fuzz/fuzz_check.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace {

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = plugin::fuzz::AsText(data, size);
  const std::string_view peeked = plugin::PeekListContinueToken(text);
  FUZZ_CHECK(peeked.empty() || (peeked.data() >= text.data() &&
                                peeked.data() + peeked.size() <= text.data() + text.size()),
             "peeked token outside the body");
  FUZZ_CHECK(peeked.find_first_of("\"\\") == std::string_view::npos,
             "peeked token holds a quote or an escape");
  std::string in_place(text);
  base::Result<plugin::completionRecordPageView> view =
      plugin::decodeCompletionRecordPageView(in_place);
  std::string body(text);
  base::Result<plugin::completionRecordPage> page = plugin::decodeCompletionRecordPage(body);
  FUZZ_CHECK(body == text, "the decoder changed the body");
  std::string again(text);
  base::Result<plugin::completionRecordPage> reference =
      plugin::decodeCompletionRecordPageOnDemand(again);
  FUZZ_CHECK(page.ok() == reference.ok(), "fast path and reference disagree on acceptance");
  FUZZ_CHECK(view.ok() == page.ok(), "page read in place and owned page disagree on acceptance");
  if (!page.ok()) {
    FUZZ_CHECK(view.error().Message() == page.error().Message(),
               "page read in place refused in other words");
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
  if (!peeked.empty() && Occurrences(text, "\"metadata\"") == 1 &&
      Occurrences(text, "\"continue\"") == 1 && text.find('\\') == std::string_view::npos) {
    FUZZ_CHECK(peeked == page->continue_token, "peeked token differs from the decoded one");
  }
  FUZZ_CHECK(page->records == reference->records, "records differ from the reference decode");
  FUZZ_CHECK(view->continue_token == page->continue_token, "read in place: tokens differ");
  FUZZ_CHECK(view->records.size() == page->records.size(), "read in place: record counts differ");
  const char* begin = view->text.get();
  const char* end = begin + view->text_size;
  for (size_t i = 0; i < page->records.size(); ++i) {
    const plugin::completionRecordRef& r = view->records[i];
    FUZZ_CHECK(r.ToSpec() == page->records[i], "read in place: records differ");
    for (std::string_view s :
         {r.user_id, r.user_login, r.user_display_name, r.guide_id, r.guide_source, r.guide_title,
          r.guide_category, r.path_id, r.source, r.completed_at, r.recorded_at, r.last_updated_at,
          r.attempt_started_at}) {
      FUZZ_CHECK(s.empty() || (s.data() >= begin && s.data() + s.size() <= end),
                 "read in place: a text outside the page's block");
    }
  }
  for (const plugin::completionRecordSpec& r : page->records) {
    FUZZ_CHECK(r.last_updated_at == r.recorded_at ||
                   plugin::parseCompletionTime(r.last_updated_at).has_value(),
               "last update neither a completion time nor recordedAt");
  }
  return 0;
}
