// Decoding of a catalogue page: 500 custom guides whose specs carry a full manifest (milestones,
// tracks, author, depends, stats), through the list envelope and the tolerant item decoding
// that `customGuideHTTPClient::ListPage` runs on every page.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench/alloc_counter.h"
#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/custom_guides_lister.h"
#include "sdk/backend/log/log.h"

namespace {

// Builds the whole JSON response once as text. Items differ only in their index, so the page grows
// almost linearly with `items`, and 0 gives a valid empty list.
std::string CataloguePage(int items) {
  std::string page = R"({"kind":"InteractiveGuideList","apiVersion":"stridewellbackend.ext.)"
                     R"(norvale.com/v1alpha1","metadata":{"resourceVersion":"918273",)"
                     R"("continue":"eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6OTE4MjczfQ"},"items":[)";
  for (int i = 0; i < items; ++i) {
    // The comma goes before every item but the first, which leaves no trailing comma for the JSON
    // parser to reject.
    if (i > 0) page += ",";
    page += fmt::format(
        R"({{"apiVersion":"stridewellbackend.ext.norvale.com/v1alpha1","kind":"InteractiveGuide",)"
        R"("metadata":{{"name":"guide-{0}","namespace":"stacks-12345","resourceVersion":"{1}",)"
        R"("creationTimestamp":"2026-11-02T09:14:07Z"}},)"
        R"("spec":{{"id":"guide-{0}","title":"Explore logs \u0026 traces {0}","status":"published",)"
        R"("manifest":{{"type":"path","repository":"team-guides","description":"Step by step.",)"
        R"("milestones":["explore-logs","first-dashboard","alert-rule-basics"],)"
        R"("tracks":[{{"trackId":"core","label":"Core","guides":["explore-logs"]}}],)"
        R"("category":"onboarding","author":{{"name":"Platform","team":"platform"}},)"
        R"("depends":["explore-logs"],"stats":{{"version":3,"blockCount":12,"sectionCount":4,)"
        R"("completableBlockCount":9,"finalCompletablePosition":11}}}}}}}})",
        i, 100000 + i);
  }
  page += "]}";
  return page;
}

void BM_DecodeCataloguePage500(benchmark::State& state) {
  const std::string page = CataloguePage(500);
  plugin::customGuideHTTPClient client(nullptr, sdk::log::DefaultLogger());
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    // A fresh copy per pass keeps `page` unchanged whatever decoding does to its argument. The
    // copy is made inside the timed loop, so its cost is part of the result.
    std::string body = page;
    auto listed = plugin::DecodeAppPlatformListPage(body);
    if (!listed.ok()) state.SkipWithError(listed.error().Message().c_str());
    plugin::customGuidePage decoded = client.decodePage("stacks-12345", *listed);
    // Tolerant decoding may drop an item without failing the page, and a shorter result would pass
    // for a faster one.
    if (decoded.entries.size() != 500) state.SkipWithError("entries lost");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  // Counts guides, not pages: 10 iterations report 5000 items.
  state.SetItemsProcessed(state.iterations() * 500);
  state.counters["pageBytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_DecodeCataloguePage500);

}  // namespace

BENCHMARK_MAIN();
