// Decoding of a resource API list page: a realistic page of 500 completion records (metadata
// with annotations, a spec of a dozen members, a status), into the typed page and into raw items.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench/alloc_counter.h"
#include "pkg/plugin/app_platform_client.h"

namespace {

std::string RealisticPage(int items) {
  std::string page = R"({"kind":"CompletionRecordList","apiVersion":"stridewellbackend.ext.)"
                     R"(norvale.com/v1alpha1","metadata":{"resourceVersion":"918273",)"
                     R"("continue":"eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6OTE4MjczfQ"},"items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) page += ",";
    page += fmt::format(
        R"({{"apiVersion":"stridewellbackend.ext.norvale.com/v1alpha1","kind":"CompletionRecord",)"
        R"("metadata":{{"name":"user-{0}-9f86d081884c7d659a2feaa0c55ad015",)"
        R"("namespace":"stacks-12345","uid":"6b1f0e2c-8a7d-4c3e-9f1a-{0}","resourceVersion":"{1}",)"
        R"("creationTimestamp":"2026-11-02T09:14:07Z","annotations":{{)"
        R"("norvale.app/updatedTimestamp":"2026-11-02T09:14:07.123456Z",)"
        R"("stridewell.norvale.com/attempt-started-at":"2026-11-02T09:01:00Z"}}}},)"
        R"("spec":{{"userId":"user:{0}","guideId":"explore-logs-{0}",)"
        R"("guideTitle":"Explore logs \u0026 traces","guideCategory":"interactive",)"
        R"("source":"objectives","platform":"cloud","completedAt":"2026-11-02T09:14:07Z",)"
        R"("durationSeconds":{2},"stepsCompleted":12,"stepsTotal":12,"login":"learner{0}",)"
        R"("displayName":"Learner Number {0}"}},"status":{{"observedGeneration":1}}}})",
        i, 100000 + i, 60 + i);
  }
  page += "]}";
  return page;
}

void BM_DecodeListPage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    std::string body = page;
    auto decoded = plugin::DecodeAppPlatformListPage(body);
    if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DecodeListPage500);

void BM_DecodeRawListPage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    std::string body = page;
    auto decoded = plugin::DecodeAppPlatformRawListPage(body);
    if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DecodeRawListPage500);

// A page past the size that a thread's own parser is kept for (about 8 MiB, the largest guide
// page): each decode parses with a parser of its own, allocated and freed with it.
void BM_DecodeListPage8MiB(benchmark::State& state) {
  const std::string page = RealisticPage(9500);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    std::string body = page;
    auto decoded = plugin::DecodeAppPlatformListPage(body);
    if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * 9500);
  state.counters["pageBytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_DecodeListPage8MiB)->Unit(benchmark::kMillisecond);

// The floor: copying the page, which every iteration above also does.
void BM_CopyPage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  for (auto _ : state) {
    std::string body = page;
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CopyPage500);

}  // namespace

BENCHMARK_MAIN();
