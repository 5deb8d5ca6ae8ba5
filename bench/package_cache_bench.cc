// The package cache's hit path (a decorated view of the shared result, encoded for the route)
// and the manifest decoder, on a repository of generated packages; no network.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/plugin/package_recommendations.h"

namespace {

// Builds one manifest as JSON text with 20 steps. The comma goes before every step but the first,
// so the array stays valid JSON. std::to_string prints a double with six decimals, so step 3 gets
// the weight 3.750000.
std::string ManifestText(int i) {
  std::string steps;
  for (int s = 0; s < 20; ++s) {
    if (s > 0) steps += ",";
    steps += R"({"title":"Step )" + std::to_string(s) + R"( of the guide","id":"s)" +
             std::to_string(s) + R"(","weight":)" + std::to_string(s * 1.25) + "}";
  }
  return R"({"id":"p)" + std::to_string(i) + R"(","type":"guide","steps":[)" + steps +
         R"(],"estimatedMinutes":12})";
}

plugin::packageRepositoryFetch Repository(int packages) {
  plugin::packageRepositoryFetch r;
  plugin::guideProxyDiagnostic d;
  d.outcome = "ok";
  r.response.diagnostics = d;
  r.response.baseUrl = "https://learning.example/packages/";
  for (int i = 0; i < packages; ++i) {
    plugin::PackageEntry p;
    p.id = "p" + std::to_string(i);
    p.path = p.id;
    p.title = "Package " + std::to_string(i);
    // The targeting is kept as raw JSON text, while the manifest below is decoded while the
    // repository is being built.
    p.targeting = plugin::PackageTargeting{R"({"urlPrefix":"/x"})"};
    p.manifest = plugin::decodePackageManifest(ManifestText(i)).value();
    r.response.packages.push_back(std::move(p));
  }
  return r;
}

void BM_PackageCacheHit(benchmark::State& state) {
  plugin::packageCache cache([n = static_cast<int>(state.range(0))](const base::Context&) {
    return base::Result<plugin::packageRepositoryFetch>(Repository(n));
  });
  // This first Get fills the cache before timing starts, so that building the packages and
  // decoding their manifests stays out of the measured loop.
  benchmark::DoNotOptimize(cache.Get(base::Context::Background()));
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<plugin::packageRecommendations> hit = cache.Get(base::Context::Background());
    std::string body = hit->Encode();
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  // The sum of the encoded sizes over all iterations, which the library divides by the elapsed
  // time to report throughput.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PackageCacheHit)->Arg(10)->Arg(200);

void BM_DecodeManifest(benchmark::State& state) {
  const std::string text = ManifestText(7);
  for (auto _ : state) benchmark::DoNotOptimize(plugin::decodePackageManifest(text));
  // Every iteration decodes the same text, so the total is the iteration count times its size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeManifest);

}  // namespace

BENCHMARK_MAIN();
