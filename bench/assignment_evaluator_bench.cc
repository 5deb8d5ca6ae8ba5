// The obligation evaluator on a large page: 1,000 path assignments of 10 guides each evaluated
// against one user's 10,000 completion records (a fresh evaluator per iteration, so every
// target is resolved and normalised, and the records are indexed once), beside the time to
// decode those 10,000 records from realistic list pages, which every such request pays first.
// The evaluation runs once over a source that answers from a map (the evaluator's own cost)
// and once over a built-in catalogue of the 1,000 paths (a linear walk per target, as the
// built-in source does).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/settings.h"

namespace {

using plugin::assignmentSpec;
using plugin::completionRecordSpec;

constexpr int kAssignments = 1000;
constexpr int kGuidesPerPath = 10;
constexpr int kRecords = 10'000;
constexpr int kPageSize = 500;

std::string GuideName(int i) { return fmt::format("explore-guide-{:05}", i); }

// A list page of one user's records as the host's resource API sends it (metadata with managed
// fields and annotations, a status). Record i is of guide i; one in 97 is a
// partial attempt, so some required guides stay open.
std::string RecordPage(int page) {
  const plugin::Settings& s = plugin::CurrentSettings();
  std::string out = fmt::format(
      R"({{"kind":"CompletionRecordList","apiVersion":"{}","metadata":{{"resourceVersion":"918273",)"
      R"("continue":"c"}},"items":[)",
      plugin::AppGroupVersion());
  for (int j = 0; j < kPageSize; ++j) {
    const int i = page * kPageSize + j;
    const bool partial = i % 97 == 3;
    if (j > 0) out += ",";
    out += fmt::format(
        R"({{"apiVersion":"{0}","kind":"CompletionRecord",)"
        R"("metadata":{{"name":"completion-9f86d081884c7d659a2feaa0c5{1:06}",)"
        R"("namespace":"stacks-12345","uid":"6b1f0e2c-8a7d-4c3e-9f1a-{1:012}",)"
        R"("resourceVersion":"{2}","generation":1,"creationTimestamp":"2026-11-02T09:14:07Z",)"
        R"("managedFields":[{{"manager":"stridewell","operation":"Update",)"
        R"("apiVersion":"{0}","time":"2026-11-02T09:14:07Z","fieldsType":"FieldsV1",)"
        R"("fieldsV1":{{"f:spec":{{".":{{}},"f:guideId":{{}},"f:userId":{{}}}}}}}}],)"
        R"("annotations":{{"{3}":"2026-11-{4:02}T09:14:07.123456Z",)"
        R"("{5}":"2026-11-{4:02}T09:01:00Z"}}}},)"
        R"("spec":{{"guideId":"{6}","guideSource":"bundled",)"
        R"("guideTitle":"Explore guide {1}","pathId":"path-{7}",)"
        R"("source":"objectives",{8}"durationSeconds":{9},"completionPercent":{10},)"
        R"("guideCategory":"interactive","platform":"cloud","userId":"user:42",)"
        R"("userLogin":"learner42","userDisplayName":"Learner Number 42",)"
        R"("recordedAt":"2026-11-{4:02}T09:14:07Z","orgId":1,"stackNamespace":"stacks-12345",)"
        R"("schemaVersion":1}},"status":{{"observedGeneration":1}}}})",
        plugin::AppGroupVersion(), i, 100000 + i, s.updated_timestamp_annotation, 1 + i % 28,
        s.attempt_started_at_annotation, GuideName(i % kRecords), i / kGuidesPerPath,
        partial ? "" : fmt::format(R"("completedAt":"2026-11-{:02}T09:14:07Z",)", 1 + i % 28),
        60 + i % 600, partial ? 40 : 100);
  }
  out += "]}";
  return out;
}

std::vector<std::string> RecordPages() {
  std::vector<std::string> pages;
  pages.reserve(kRecords / kPageSize);
  for (int p = 0; p < kRecords / kPageSize; ++p) pages.push_back(RecordPage(p));
  return pages;
}

std::vector<completionRecordSpec> DecodeAll(std::vector<std::string>& pages) {
  std::vector<completionRecordSpec> out;
  out.reserve(kRecords);
  for (std::string& body : pages) {
    auto decoded = plugin::decodeCompletionRecordPage(body);
    if (!decoded.ok()) return {};
    std::move(decoded->records.begin(), decoded->records.end(), std::back_inserter(out));
  }
  return out;
}

// Path k requires guides 10k .. 10k+9; assignment k targets path k.
std::vector<std::string> PathGuides(int k) {
  std::vector<std::string> ids;
  ids.reserve(kGuidesPerPath);
  for (int g = 0; g < kGuidesPerPath; ++g) ids.push_back(GuideName(k * kGuidesPerPath + g));
  return ids;
}

std::vector<assignmentSpec> Assignments() {
  std::vector<assignmentSpec> out;
  out.reserve(kAssignments);
  for (int k = 0; k < kAssignments; ++k) {
    out.push_back(assignmentSpec{.name = fmt::format("assignment-{}", k),
                                 .user_id = "user:42",
                                 .target_type = "path",
                                 .target_id = fmt::format("path-{}", k),
                                 .lifecycle = "active"});
  }
  return out;
}

void BM_DecodeUserRecords10k(benchmark::State& state) {
  std::vector<std::string> pages = RecordPages();
  for (auto _ : state) {
    std::vector<completionRecordSpec> records = DecodeAll(pages);
    if (records.size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_DecodeUserRecords10k)->Unit(benchmark::kMillisecond);

// Evaluates every assignment; counts the satisfied ones so the work cannot be dropped.
int EvaluateAll(plugin::obligationEvaluator& ev, const std::vector<completionRecordSpec>& records,
                const std::vector<assignmentSpec>& assignments) {
  auto progress = ev.satisfactionFunc(records);
  int satisfied = 0;
  for (const assignmentSpec& a : assignments) {
    auto p = progress(a);
    satisfied += p.ok() && plugin::assignmentSatisfied(*p) ? 1 : 0;
  }
  return satisfied;
}

void Report(benchmark::State& state, int satisfied) {
  // Path k is satisfied unless one of its ten records is a partial attempt.
  int want = 0;
  for (int k = 0; k < kAssignments; ++k) {
    bool all = true;
    for (int g = 0; g < kGuidesPerPath; ++g) all = all && (k * kGuidesPerPath + g) % 97 != 3;
    want += all ? 1 : 0;
  }
  if (satisfied != want) state.SkipWithError("unexpected number of satisfied assignments");
  state.counters["satisfied"] = satisfied;
}

void BM_Evaluate1000Assignments(benchmark::State& state) {
  std::vector<std::string> pages = RecordPages();
  const std::vector<completionRecordSpec> records = DecodeAll(pages);
  const std::vector<assignmentSpec> assignments = Assignments();
  auto paths = std::make_shared<std::unordered_map<std::string, std::vector<std::string>>>();
  for (int k = 0; k < kAssignments; ++k) (*paths)[fmt::format("path-{}", k)] = PathGuides(k);
  plugin::pathGuideSource source = [paths](const base::Context&, std::string_view id,
                                           std::string_view, std::string_view) {
    auto it = paths->find(std::string(id));
    if (it == paths->end()) return plugin::pathGuideAnswer{};
    return plugin::pathGuideAnswer{.guides = plugin::guideIdentities(it->second, "bundled"),
                                   .found = true};
  };
  int satisfied = 0;
  for (auto _ : state) {
    plugin::obligationEvaluator ev(base::Context(), sdk::log::Logger(nullptr), {source});
    satisfied = EvaluateAll(ev, records, assignments);
  }
  Report(state, satisfied);
}
BENCHMARK(BM_Evaluate1000Assignments)->Unit(benchmark::kMillisecond);

void BM_Evaluate1000AssignmentsBundledCatalogue(benchmark::State& state) {
  std::vector<std::string> pages = RecordPages();
  const std::vector<completionRecordSpec> records = DecodeAll(pages);
  const std::vector<assignmentSpec> assignments = Assignments();
  auto catalogue = std::make_shared<plugin::bundledCatalogue>(std::vector<plugin::bundledPath>{});
  for (int k = 0; k < kAssignments; ++k) {
    catalogue->value().push_back({.id = fmt::format("path-{}", k), .guides = PathGuides(k)});
  }
  plugin::pathGuideSource source =
      plugin::bundledPathGuidesOver(catalogue, sdk::log::Logger(nullptr), nullptr);
  int satisfied = 0;
  for (auto _ : state) {
    plugin::obligationEvaluator ev(base::Context(), sdk::log::Logger(nullptr), {source});
    satisfied = EvaluateAll(ev, records, assignments);
  }
  Report(state, satisfied);
}
BENCHMARK(BM_Evaluate1000AssignmentsBundledCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
