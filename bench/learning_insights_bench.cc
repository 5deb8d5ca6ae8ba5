// Learning insights over a large namespace: 10,000 completion records and 1,000 assignments
// drained from in-process listers that decode pre-encoded list pages (500 items each), then
// shaped and evaluated, beside the time to decode the same bytes alone. Run with the records
// spread over 200 users (uniform) and with one user holding every record and assignment. The
// target is at most three times the decode time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/plugin/app_platform_list.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/learning_insights.h"
#include "pkg/plugin/learning_insights_drain.h"
#include "pkg/plugin/settings.h"

namespace {

using plugin::assignmentSpec;
using plugin::completionRecordRef;

// Both totals must be multiples of the page size, because Encode uses integer division and each
// page is written full: 10,000 / 500 = 20 record pages and 1,000 / 500 = 2 assignment pages. A
// total of 10,200 would still give 20 pages, and the item count check in BM_DecodePages would
// fail.
constexpr int kRecords = 10'000;
constexpr int kAssignments = 1'000;
constexpr int kPageSize = 500;
constexpr int kUsers = 200;
constexpr int kGuidesPerPath = 5;

// In the uniform spread user:7 gets records 7, 207, 407 and so on, which makes 50 records and 5
// assignments for each of the 200 users.
std::string User(bool one_user, int i) {
  return one_user ? "user:42" : fmt::format("user:{}", i % kUsers);
}
// The modulus matches the path table in BM_LearningInsights, where 400 paths of 5 guides use the
// numbers 0 to 1,999. Record 2,003 repeats the guide of record 3, and for the same user, since
// 2,000 is a multiple of 200.
std::string Guide(int i) { return fmt::format("explore-guide-{:04}", i % 2'000); }

// The continue token names the next page, so page 0 carries "c1"; the last page carries an empty
// one to mark the end of the list. PageIndex reads these tokens back.
std::string RecordPage(bool one_user, int page, bool last) {
  const plugin::Settings& s = plugin::CurrentSettings();
  std::string out = fmt::format(
      R"({{"kind":"CompletionRecordList","apiVersion":"{}","metadata":{{"resourceVersion":"918273",)"
      R"("continue":"{}"}},"items":[)",
      plugin::AppGroupVersion(), last ? "" : fmt::format("c{}", page + 1));
  for (int j = 0; j < kPageSize; ++j) {
    const int i = page * kPageSize + j;
    // Records 3, 100, 197 and so on are unfinished: they have no completedAt and stand at 40
    // percent, so the shaping also meets records without a completion time.
    const bool partial = i % 97 == 3;
    if (j > 0) out += ",";
    // Argument 6 brings its own trailing comma, so the JSON stays valid when it is empty. Days are
    // 1 + i % 28, from 01 to 28, which keeps each date inside the period of 1 to 29 January that
    // BM_LearningInsights asks for.
    out += fmt::format(
        R"({{"apiVersion":"{0}","kind":"CompletionRecord",)"
        R"("metadata":{{"name":"completion-9f86d081884c7d659a2feaa0c5{1:06}",)"
        R"("namespace":"stacks-12345","resourceVersion":"{2}",)"
        R"("annotations":{{"{3}":"2030-01-{4:02}T09:14:07.123456Z"}}}},)"
        R"("spec":{{"guideId":"{5}","guideSource":"bundled","guideTitle":"Explore guide {1}",)"
        R"("source":"objectives",{6}"durationSeconds":60,"completionPercent":{7},)"
        R"("guideCategory":"interactive","platform":"cloud","userId":"{8}",)"
        R"("userLogin":"login-{8}","userDisplayName":"Learner {8}",)"
        R"("recordedAt":"2030-01-{4:02}T09:14:07Z","schemaVersion":1}}}})",
        plugin::AppGroupVersion(), i, 100000 + i, s.updated_timestamp_annotation, 1 + i % 28,
        Guide(i),
        partial ? "" : fmt::format(R"("completedAt":"2030-01-{:02}T09:14:07Z",)", 1 + i % 28),
        partial ? 40 : 100, User(one_user, i));
  }
  out += "]}";
  return out;
}

std::string AssignmentPage(bool one_user, int page, bool last) {
  std::string out = fmt::format(
      R"({{"kind":"AssignmentList","apiVersion":"{}","metadata":{{"continue":"{}"}},"items":[)",
      plugin::AppGroupVersion(), last ? "" : fmt::format("a{}", page + 1));
  for (int j = 0; j < kPageSize; ++j) {
    const int k = page * kPageSize + j;
    if (j > 0) out += ",";
    // Assignment 405 targets path-5, so the targets stay within the 400 paths of the guide table.
    // Due days run from 1 to 28 February around the evaluation time of 10 February, which leaves
    // some assignments past due and others not.
    out += fmt::format(
        R"({{"metadata":{{"name":"assignment-{0}","resourceVersion":"{1}"}},)"
        R"("spec":{{"userId":"{2}","targetType":"path","targetId":"path-{3}",)"
        R"("targetSource":"bundled","ruleId":"rule-{0}","assignedAt":"2030-01-01T00:00:00Z",)"
        R"("dueAt":"2030-02-{4:02}T00:00:00Z","lifecycle":"active"}},"status":{{"satisfied":false}}}})",
        k, 200000 + k, User(one_user, k), k % 400, 1 + k % 28);
  }
  out += "]}";
  return out;
}

struct Pages {
  std::vector<std::string> records;
  std::vector<std::string> assignments;
};

// Runs before the timed loops, so building the JSON text is not part of either measurement.
Pages Encode(bool one_user) {
  Pages p;
  const int record_pages = kRecords / kPageSize;
  for (int i = 0; i < record_pages; ++i)
    p.records.push_back(RecordPage(one_user, i, i + 1 == record_pages));
  const int assignment_pages = kAssignments / kPageSize;
  for (int i = 0; i < assignment_pages; ++i) {
    p.assignments.push_back(AssignmentPage(one_user, i, i + 1 == assignment_pages));
  }
  return p;
}

// The page function over pre-encoded pages: token "" is page 0, "cN"/"aN" page N.
size_t PageIndex(std::string_view token) {
  // Drops the leading letter and parses the rest: "c12" gives 12. A token that names no page makes
  // the callers' pages.at throw.
  return token.empty() ? 0 : static_cast<size_t>(std::stoi(std::string(token.substr(1))));
}

// As the route reads them: in place, each page kept in `kept` with the texts its records view.
base::Result<plugin::insightsPage<completionRecordRef>> RecordPageAt(
    std::vector<std::string>& pages, std::string_view token,
    std::vector<plugin::completionRecordPageView>& kept) {
  // The same strings are decoded again in each iteration, so whatever the decoder does to them in
  // place must leave them decodable.
  ASSIGN_OR_RETURN(plugin::completionRecordPageView page,
                   plugin::decodeCompletionRecordPageView(pages.at(PageIndex(token))));
  // The records and the token are moved out before the page itself is moved into `kept`; the other
  // way round they would be taken from a moved-from page. The caller must keep `kept` alive as
  // long as it uses the items.
  plugin::insightsPage<completionRecordRef> out{std::move(page.records),
                                                std::move(page.continue_token)};
  kept.push_back(std::move(page));
  return out;
}

base::Result<plugin::insightsPage<assignmentSpec>> AssignmentPageAt(std::vector<std::string>& pages,
                                                                    std::string_view token) {
  ASSIGN_OR_RETURN(plugin::appPlatformListPage list,
                   plugin::DecodeAppPlatformListPage(pages.at(PageIndex(token))));
  ASSIGN_OR_RETURN(plugin::assignmentPage page, plugin::decodeAssignmentPage(std::move(list)));
  return plugin::insightsPage<assignmentSpec>{std::move(page.assignments),
                                              std::move(page.continue_token)};
}

// The baseline for BM_LearningInsights: it walks the same pages through the same two page
// functions, without draining, shaping or evaluating.
void BM_DecodePages(benchmark::State& state) {
  Pages pages = Encode(state.range(0) != 0);
  for (auto _ : state) {
    size_t n = 0;
    // Created and destroyed inside the iteration, as in BM_LearningInsights, so both times include
    // freeing the kept pages.
    std::vector<plugin::completionRecordPageView> kept;
    for (size_t i = 0; i < pages.records.size(); ++i) {
      auto p = RecordPageAt(pages.records, i == 0 ? "" : fmt::format("c{}", i), kept);
      if (!p.ok()) state.SkipWithError("decode failed");
      // SkipWithError does not leave the current iteration, so a failed page must not be
      // dereferenced here.
      n += p.ok() ? p->items.size() : 0;
    }
    for (size_t i = 0; i < pages.assignments.size(); ++i) {
      auto p = AssignmentPageAt(pages.assignments, i == 0 ? "" : fmt::format("a{}", i));
      if (!p.ok()) state.SkipWithError("decode failed");
      n += p.ok() ? p->items.size() : 0;
    }
    // Expects 11,000 items; a lost page or record would otherwise look like a faster decode.
    if (n != kRecords + kAssignments) state.SkipWithError("unexpected item count");
  }
}
BENCHMARK(BM_DecodePages)->Arg(0)->Arg(1)->ArgName("oneUser")->Unit(benchmark::kMillisecond);

void BM_LearningInsights(benchmark::State& state) {
  Pages pages = Encode(state.range(0) != 0);
  // Path k lists guides 5k to 5k + 4, so path-2 holds guides 10 to 14. The table is shared, so
  // copies of the callback below refer to one map.
  auto paths = std::make_shared<std::unordered_map<std::string, std::vector<std::string>>>();
  for (int k = 0; k < 400; ++k) {
    std::vector<std::string>& ids = (*paths)[fmt::format("path-{}", k)];
    for (int g = 0; g < kGuidesPerPath; ++g) ids.push_back(Guide(k * kGuidesPerPath + g));
  }
  plugin::pathGuideSource source = [paths](const base::Context&, std::string_view id,
                                           std::string_view, std::string_view) {
    auto it = paths->find(std::string(id));
    if (it == paths->end()) return plugin::pathGuideAnswer{};
    return plugin::pathGuideAnswer{.guides = plugin::guideIdentities(it->second, "bundled"),
                                   .found = true};
  };
  const plugin::learningInsightsPeriodValue period{
      *plugin::parseCompletionTime("2030-01-01T00:00:00Z"),
      *plugin::parseCompletionTime("2030-01-29T00:00:00Z")};
  const plugin::completionInstant now = *plugin::parseCompletionTime("2030-02-10T00:00:00Z");
  const base::Context ctx;
  size_t completions = 0;
  for (auto _ : state) {
    // Declared before the drained records and the response, so it is destroyed after them; the
    // records view texts that these pages hold.
    std::vector<plugin::completionRecordPageView> kept;
    auto records = plugin::drainInsights<completionRecordRef>(
        ctx, [&](const base::Context&, std::string_view token) {
          return RecordPageAt(pages.records, token, kept);
        });
    auto assignments = plugin::drainInsights<assignmentSpec>(
        ctx, [&](const base::Context&, std::string_view token) {
          return AssignmentPageAt(pages.assignments, token);
        });
    if (!records.complete || !assignments.complete) state.SkipWithError("drain incomplete");
    // Built anew in each iteration, so nothing it may remember from one run can shorten the next.
    plugin::obligationEvaluator ev(ctx, sdk::log::Logger(nullptr), {source});
    plugin::learningInsightsResponse response = plugin::newLearningInsightsResponse(period);
    plugin::shapeLearningInsights(
        response, records.items, records.complete, assignments.items,
        [&](const assignmentSpec& a, const plugin::userCompletions& mine) {
          return ev.guideProgress(mine, a);
        },
        period, now);
    // Each of the 1,000 assignments must appear in the response, or the time would be for less
    // work than intended.
    if (response.assignments.size() != kAssignments) state.SkipWithError("assignments lost");
    completions = response.completions.size();
    benchmark::DoNotOptimize(response.people.data());
  }
  state.counters["completions"] = static_cast<double>(completions);
}
BENCHMARK(BM_LearningInsights)->Arg(0)->Arg(1)->ArgName("oneUser")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
