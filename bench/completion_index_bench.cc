// The completion index: decoding a 500-record list page into read views (beside a bare simdjson
// parse of the same bytes), a cache hit (beside a bare locked map lookup), the collation at
// 10,000 and 50,000 records, the memory a 50,000-record index keeps, a 50,000-record build
// from a loopback resource API (beside merely fetching the same pages, also alternated with it
// in one run for their ratio), and a burst of writes and reads that overtake one build after
// another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http_client.h"
#include "base/http_client_testing.h"
#include "bench/alloc_counter.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/settings.h"

namespace {

using plugin::completionRecordSpec;

// A realistic list page: records of `users` users, each taking a few guides, with the host's
// metadata (managed fields included) and a status. Item i of page `page`.
std::string RealisticPage(int items, int page = 0, const std::string& continue_token = "c") {
  const plugin::Settings& s = plugin::CurrentSettings();
  std::string out = fmt::format(
      R"({{"kind":"CompletionRecordList","apiVersion":"{}","metadata":{{"resourceVersion":"918273",)"
      R"("continue":"{}"}},"items":[)",
      plugin::AppGroupVersion(), continue_token);
  for (int j = 0; j < items; ++j) {
    const int i = page * items + j;
    const int user = i / 10;
    const bool partial = i % 7 == 3;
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
        R"("spec":{{"guideId":"explore-logs-{6}","guideSource":"bundled",)"
        R"("guideTitle":"Explore logs \u0026 traces {6}","pathId":"observability-101",)"
        R"("source":"objectives",{7}"durationSeconds":{8},"completionPercent":{9},)"
        R"("guideCategory":"interactive","platform":"cloud","userId":"user:{10}",)"
        R"("userLogin":"learner{10}","userDisplayName":"Learner Number {10}",)"
        R"("recordedAt":"2026-11-{4:02}T09:14:07Z","orgId":1,"stackNamespace":"stacks-12345",)"
        R"("schemaVersion":1}},"status":{{"observedGeneration":1}}}})",
        plugin::AppGroupVersion(), i, 100000 + i, s.updated_timestamp_annotation, 1 + i % 28,
        s.attempt_started_at_annotation, i % 6,
        partial ? "" : fmt::format(R"("completedAt":"2026-11-{:02}T09:14:07Z",)", 1 + i % 28),
        60 + i % 600, partial ? 40 : 100, user);
  }
  out += "]}";
  return out;
}

// Read views of `n` records, decoded from realistic pages.
std::vector<completionRecordSpec> RealisticRecords(int n) {
  std::vector<completionRecordSpec> out;
  for (int page = 0; static_cast<int>(out.size()) < n; ++page) {
    std::string body = RealisticPage(500, page);
    auto decoded = plugin::decodeCompletionRecordPage(body);
    if (!decoded.ok()) return {};
    for (auto& r : decoded->records) {
      if (static_cast<int>(out.size()) < n) out.push_back(std::move(r));
    }
  }
  return out;
}

// Decodes the same realistic 500-record page with `decode`, from a padded copy made each round.
template <class Decode>
void DecodePage500(benchmark::State& state, Decode decode) {
  const std::string page = RealisticPage(500);
  std::string body;
  body.reserve(page.size() + simdjson::SIMDJSON_PADDING);
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    body.assign(page);
    auto decoded = decode(body);
    if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_DecodeCompletionPage500(benchmark::State& state) {
  DecodePage500(state, [](std::string& body) { return plugin::decodeCompletionRecordPage(body); });
}
BENCHMARK(BM_DecodeCompletionPage500);

// The same page read in place: the records view one block of text that the page owns, as the
// index build reads its pages.
void BM_DecodeCompletionPageView500(benchmark::State& state) {
  DecodePage500(state,
                [](std::string& body) { return plugin::decodeCompletionRecordPageView(body); });
}
BENCHMARK(BM_DecodeCompletionPageView500);

// The reference decoder alone (On-Demand, every value checked as it is read): what a page costs
// when the fast path leaves it to the reference, and what every page cost before the fast path.
void BM_DecodeCompletionPage500OnDemand(benchmark::State& state) {
  DecodePage500(state,
                [](std::string& body) { return plugin::decodeCompletionRecordPageOnDemand(body); });
}
BENCHMARK(BM_DecodeCompletionPage500OnDemand);

// The floor: simdjson's own full parse (every value checked, nothing copied out) of the same
// bytes, after the same copy.
void BM_BareSimdjsonParsePage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  std::string body;
  body.reserve(page.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    body.assign(page);
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size(), false).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse");
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_BareSimdjsonParsePage500);

#ifdef STRIDEWELL_GO_JSON_DECODE
// Go's encoding/json on the same page (bench/gojson, into structs like the read view) beside
// this decoder, each timed as the median of ten rounds over about a second, one after the other
// on the same CPU: "go_over_ours" is how many times faster this decoder is.
void BM_GoEncodingJsonPage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  char path[] = "/tmp/completion-page-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
    state.SkipWithError("cannot write the page");
    return;
  }
  close(fd);
  double go_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    const std::string command = std::string(STRIDEWELL_GO_JSON_DECODE) + " " + path + " 1000";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr || std::fscanf(out, "%lf", &go_ns) != 1) state.SkipWithError("go decode");
    if (out != nullptr && pclose(out) != 0) state.SkipWithError("go decode failed");
    std::string body;
    body.reserve(page.size() + simdjson::SIMDJSON_PADDING);
    std::vector<double> rounds;
    for (int r = 0; r < 10; ++r) {
      int n = 0;
      const auto start = std::chrono::steady_clock::now();
      auto elapsed = std::chrono::steady_clock::duration::zero();
      while (n == 0 || elapsed < std::chrono::milliseconds(100)) {
        body.assign(page);
        auto decoded = plugin::decodeCompletionRecordPage(body);
        if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
        benchmark::DoNotOptimize(decoded);
        ++n;
        elapsed = std::chrono::steady_clock::now() - start;
      }
      rounds.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / n);
    }
    std::sort(rounds.begin(), rounds.end());
    ours_ns = rounds[rounds.size() / 2];
  }
  unlink(path);
  state.counters["go_ns"] = go_ns;
  state.counters["ours_ns"] = ours_ns;
  state.counters["go_over_ours"] = ours_ns > 0 ? go_ns / ours_ns : 0;
}
BENCHMARK(BM_GoEncodingJsonPage500)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

class StaticLister final : public plugin::completionRecordLister {
 public:
  base::Result<plugin::completionRecordPage> ListPage(const base::Context&, std::string_view,
                                                      std::string_view) override {
    plugin::completionRecordPage page;
    page.records.push_back(completionRecordSpec{
        .user_id = "u", .guide_id = "g", .completed_at = "2024-01-01T00:00:00Z"});
    return page;
  }
};

void BM_IndexCacheHit(benchmark::State& state) {
  plugin::completionIndexCache cache;
  StaticLister lister;
  sdk::log::Logger logger(nullptr);
  const base::Context ctx;
  // Other namespaces in the maps, as in a busy process.
  for (int i = 0; i < 100; ++i)
    cache.Get(ctx, "stacks-" + std::to_string(i), lister, false, logger);
  const std::string ns = "stacks-42";
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    plugin::completionIndexResult r = cache.Get(ctx, ns, lister, false, logger);
    benchmark::DoNotOptimize(r);
  }
  if (cache.Stats(ns).misses != 1) state.SkipWithError("not a hit");
}
BENCHMARK(BM_IndexCacheHit);
BENCHMARK(BM_IndexCacheHit)->Threads(4);

// The floor of a hit: one locked lookup of a shared value in a map of the same size.
void BM_LockedMapLookup(benchmark::State& state) {
  static std::mutex mu;
  static auto* map = new std::unordered_map<std::string, std::shared_ptr<const int>,
                                            plugin::completionTextHash, std::equal_to<>>();
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < 100; ++i)
      map->emplace("stacks-" + std::to_string(i), std::make_shared<int>(i));
  }
  const std::string ns = "stacks-42";
  for (auto _ : state) {
    std::shared_ptr<const int> v;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = map->find(std::string_view(ns));
      if (it != map->end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LockedMapLookup);
BENCHMARK(BM_LockedMapLookup)->Threads(4);

void BM_Collate(benchmark::State& state) {
  const std::vector<completionRecordSpec> records =
      RealisticRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    plugin::collatedCompletions out = plugin::collateCompletions(records);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Collate)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Heap in use (glibc's count of allocated bytes), after returning free memory to the system.
double HeapInUseMiB() {
  malloc_trim(0);
  return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

class PagedLister final : public plugin::completionRecordLister {
 public:
  explicit PagedLister(int pages) : pages_(pages) {}
  base::Result<plugin::completionRecordPage> ListPage(const base::Context&, std::string_view,
                                                      std::string_view token) override {
    const int i = token.empty() ? 0 : std::stoi(std::string(token));
    std::string body = RealisticPage(500, i, i + 1 < pages_ ? std::to_string(i + 1) : "");
    return plugin::decodeCompletionRecordPage(body);
  }

 private:
  int pages_;
};

// What a cached 50,000-record index keeps, measured after the build (the records read and the
// pages are freed by then), and the peak during the build.
void BM_RetainedIndexMemory50000(benchmark::State& state) {
  PagedLister lister(100);
  sdk::log::Logger logger(nullptr);
  double retained = 0;
  size_t users = 0;
  for (auto _ : state) {
    const double before = HeapInUseMiB();
    plugin::completionIndexBuild build =
        plugin::buildCompletionIndex(base::Context(), "stacks-1", lister, logger);
    if (!build.err.ok()) state.SkipWithError(build.err.Message().c_str());
    retained = HeapInUseMiB() - before;
    users = build.index ? build.index->by_user.size() : 0;
  }
  state.counters["retained_MiB"] = retained;
  state.counters["users"] = static_cast<double>(users);
}
BENCHMARK(BM_RetainedIndexMemory50000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Hands out pages read in place that were decoded beforehand, so that a build through it times
// the collation stage alone (and the hand-over between the threads).
class DecodedPagesLister final : public plugin::completionRecordLister {
 public:
  explicit DecodedPagesLister(std::vector<plugin::completionRecordPageView> pages)
      : pages_(std::move(pages)) {}
  base::Result<plugin::completionRecordPage> ListPage(const base::Context&, std::string_view,
                                                      std::string_view) override {
    return base::Error::New("not used");
  }
  base::Result<plugin::completionRecordPageView> ListPageView(const base::Context&,
                                                              std::string_view,
                                                              std::string_view token) override {
    return std::move(pages_.at(token.empty() ? 0 : std::stoul(std::string(token))));
  }

 private:
  std::vector<plugin::completionRecordPageView> pages_;
};

// The collation stage of a 50,000-record build: the same 100 pages as the loopback build,
// decoded before the timing, collated and finished into an index (freed outside the timing).
void BM_CollatePages50000(benchmark::State& state) {
  sdk::log::Logger logger(nullptr);
  std::vector<std::string> bodies;
  bodies.reserve(100);
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(RealisticPage(500, i, i + 1 < 100 ? std::to_string(i + 1) : ""));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<plugin::completionRecordPageView> pages;
    for (std::string body : bodies) {
      auto page = plugin::decodeCompletionRecordPageView(body);
      if (!page.ok()) state.SkipWithError("decode");
      pages.push_back(std::move(page).value());
    }
    DecodedPagesLister lister(std::move(pages));
    state.ResumeTiming();
    plugin::completionIndexBuild build =
        plugin::buildCompletionIndex(base::Context(), "stacks-1", lister, logger);
    if (!build.err.ok() || build.pages != 100) state.SkipWithError("build");
    state.PauseTiming();
    build = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 50'000);
}
BENCHMARK(BM_CollatePages50000)->Unit(benchmark::kMillisecond);

class FixedMinter final : public plugin::auth::accessTokenMinter {
 public:
  base::Result<std::string> Mint(const base::Context&, std::string_view,
                                 std::string_view) const override {
    return std::string("obo");
  }
};

// 100 pages of 500 records on loopback, served from memory.
class LoopbackPages {
 public:
  LoopbackPages() {
    for (int i = 0; i < 100; ++i) {
      pages_.push_back(RealisticPage(500, i, i + 1 < 100 ? std::to_string(i + 1) : ""));
      bytes_ += pages_.back().size();
    }
  }
  const std::string& Page(const httplib::Request& req) const {
    const std::string token = req.get_param_value("continue");
    return pages_.at(token.empty() ? 0 : std::stoul(token));
  }
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::string> pages_;
  size_t bytes_ = 0;
};

const LoopbackPages& Pages() {
  static const LoopbackPages* pages = new LoopbackPages();
  return *pages;
}

base::http::testing::LoopbackServer& Server() {
  static auto* server =
      new base::http::testing::LoopbackServer({.keep_alive = true}, [](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
          res.set_content(Pages().Page(req), "application/json");
        });
      });
  return *server;
}

void BM_Build50000FromLoopback(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  sdk::log::Logger logger(nullptr);
  for (auto _ : state) {
    plugin::completionIndexBuild build =
        plugin::buildCompletionIndex(base::Context(), "stacks-1", lister, logger);
    if (!build.err.ok() || build.pages != 100) state.SkipWithError("build");
    benchmark::DoNotOptimize(build);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Pages().bytes()));
}
BENCHMARK(BM_Build50000FromLoopback)->Unit(benchmark::kMillisecond);

// The first stage of a build alone: the same 100 pages fetched and read in place through the
// lister, one after the other, nothing collated.
void BM_ReadPages50000FromLoopback(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  for (auto _ : state) {
    std::string token;
    int pages = 0;
    do {
      auto page = lister.ListPageView(base::Context(), "stacks-1", token);
      if (!page.ok()) {
        state.SkipWithError(page.error().Message().c_str());
        break;
      }
      token = page->continue_token;
      ++pages;
    } while (!token.empty());
    if (pages != 100) state.SkipWithError("pages");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Pages().bytes()));
}
BENCHMARK(BM_ReadPages50000FromLoopback)->Unit(benchmark::kMillisecond);

// The fetching stage of a build alone: the same 100 pages' bytes fetched through the lister, one
// after the other, nothing decoded (beside the floor, BM_Fetch50000FromLoopback).
void BM_FetchBodies50000ThroughLister(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  for (auto _ : state) {
    std::string token;
    for (int i = 0; i < 100; ++i) {
      auto body = lister.FetchPageBody(base::Context(), "stacks-1", token, {});
      if (!body.ok()) {
        state.SkipWithError(body.error().Message().c_str());
        break;
      }
      token = std::string(plugin::PeekListContinueToken(*body));
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Pages().bytes()));
}
BENCHMARK(BM_FetchBodies50000ThroughLister)->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib / 1024.0;
}

// Trims the heap and resets the kernel's resident high-water mark (VmHWM) to the resident
// size; gives that size in MiB, the idle figure the peak and what stays are measured above.
double ResetResidentPeak() {
  malloc_trim(0);
  const double resident = StatusMiB("VmRSS");
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return resident;
}

// The drain of the assignment routes: every page of the 100, keeping one user's 10 records
// (arg 0), or keeping every record as owned copies (arg 1). "peak_above_idle_MiB": the resident
// high-water mark over all the drains, above the process before them.
void BM_DrainCallerRecords50000FromLoopback(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  sdk::log::Logger logger(nullptr);
  const bool all = state.range(0) != 0;
  const std::function<bool(const plugin::completionRecordRef&)> mine =
      [](const plugin::completionRecordRef& r) { return r.user_id == "user:2345"; };
  Pages();
  const double idle = ResetResidentPeak();
  for (auto _ : state) {
    plugin::completionDrain drain = plugin::drainCompletionRecords(
        base::Context(), "stacks-1", lister, 0, logger, all ? nullptr : mine);
    if (!drain.err.ok() || drain.pages != 100 || drain.records.size() != (all ? 50'000U : 10U)) {
      state.SkipWithError("drain");
    }
    benchmark::DoNotOptimize(drain);
  }
  state.counters["peak_above_idle_MiB"] = StatusMiB("VmHWM") - idle;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Pages().bytes()));
}
BENCHMARK(BM_DrainCallerRecords50000FromLoopback)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("all")
    ->Unit(benchmark::kMillisecond);

// Resident memory of a 50,000-record build from the loopback resource API: the peak during the
// build and what stays with the index cached, both above the idle process measured just before
// (the loopback server's pages are made beforehand). The peak is the kernel's high-water mark,
// reset before the build.
void BM_Build50000Memory(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  sdk::log::Logger logger(nullptr);
  Pages();
  double idle = 0, peak = 0, retained = 0;
  for (auto _ : state) {
    idle = ResetResidentPeak();
    plugin::completionIndexBuild build =
        plugin::buildCompletionIndex(base::Context(), "stacks-1", lister, logger);
    if (!build.err.ok() || build.pages != 100) state.SkipWithError("build");
    peak = StatusMiB("VmHWM") - idle;
    malloc_trim(0);
    retained = StatusMiB("VmRSS") - idle;
    benchmark::DoNotOptimize(build);
  }
  state.counters["peak_above_idle_MiB"] = peak;
  state.counters["retained_above_idle_MiB"] = retained;
}
BENCHMARK(BM_Build50000Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The build beside the fetch of the same 100 pages, alternated one after the other eleven times
// on the same CPUs so that both see the same load: "build_over_fetch" is the ratio of their
// medians.
void BM_Build50000OverFetch(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  plugin::completionHTTPClient lister(client);
  sdk::log::Logger logger(nullptr);
  base::http::Client http;
  const std::string url = Server().Url("/apis/x/namespaces/stacks-1/completionrecords");
  auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> builds, fetches;
  for (auto _ : state) {
    for (int round = 0; round < 11; ++round) {
      auto start = std::chrono::steady_clock::now();
      {
        plugin::completionIndexBuild build =
            plugin::buildCompletionIndex(base::Context(), "stacks-1", lister, logger);
        if (!build.err.ok() || build.pages != 100) state.SkipWithError("build");
        builds.push_back(ms_since(start));
      }  // the index is freed outside the timing
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < 100; ++i) {
        base::http::Request req;
        req.url = url + (i == 0 ? "?limit=500" : "?continue=" + std::to_string(i) + "&limit=500");
        req.max_body_bytes = plugin::kCompletionListPageBytes;
        auto resp = http.Do(base::Context(), req);
        if (!resp.ok() || resp->status != 200) state.SkipWithError("fetch");
      }
      fetches.push_back(ms_since(start));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["build_ms"] = median(builds);
  state.counters["fetch_ms"] = median(fetches);
  state.counters["build_over_fetch"] = median(builds) / median(fetches);
}
BENCHMARK(BM_Build50000OverFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

// Decoding a page (into read views that own their texts, and read in place as the index build
// reads it), the reference On-Demand decoder that every page went through before the DOM fast
// path, and the bare parse of the same bytes, alternated in rounds of about 50 ms each, eleven
// of each: "decode_over_parse" and "view_over_parse" are ratios of their medians to the parse's,
// "on_demand_over_view" how many times faster the page read in place is than the reference.
void BM_DecodeOverParsePage500(benchmark::State& state) {
  const std::string page = RealisticPage(500);
  std::string body;
  body.reserve(page.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  auto round_us = [&](auto&& once) {
    int n = 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration::zero();
    while (n == 0 || elapsed < std::chrono::milliseconds(50)) {
      once();
      ++n;
      elapsed = std::chrono::steady_clock::now() - start;
    }
    return std::chrono::duration<double, std::micro>(elapsed).count() / n;
  };
  std::vector<double> decodes, views, on_demand, parses;
  for (auto _ : state) {
    for (int round = 0; round < 11; ++round) {
      decodes.push_back(round_us([&] {
        body.assign(page);
        auto decoded = plugin::decodeCompletionRecordPage(body);
        if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
        benchmark::DoNotOptimize(decoded);
      }));
      views.push_back(round_us([&] {
        body.assign(page);
        auto decoded = plugin::decodeCompletionRecordPageView(body);
        if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
        benchmark::DoNotOptimize(decoded);
      }));
      on_demand.push_back(round_us([&] {
        body.assign(page);
        auto decoded = plugin::decodeCompletionRecordPageOnDemand(body);
        if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
        benchmark::DoNotOptimize(decoded);
      }));
      parses.push_back(round_us([&] {
        body.assign(page);
        simdjson::dom::element doc;
        if (parser.parse(body.data(), body.size(), false).get(doc) != simdjson::SUCCESS) {
          state.SkipWithError("parse");
        }
        benchmark::DoNotOptimize(doc);
      }));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["decode_us"] = median(decodes);
  state.counters["view_decode_us"] = median(views);
  state.counters["on_demand_us"] = median(on_demand);
  state.counters["parse_us"] = median(parses);
  state.counters["decode_over_parse"] = median(decodes) / median(parses);
  state.counters["view_over_parse"] = median(views) / median(parses);
  state.counters["on_demand_over_view"] = median(on_demand) / median(views);
}
BENCHMARK(BM_DecodeOverParsePage500)->Iterations(1)->Unit(benchmark::kMillisecond);

// Writes arriving faster than a build completes: four callers each invalidate the namespace and
// read it again, over and over, for about two seconds against the loopback resource API. The
// cache runs at most two builds of the namespace at once; this shows the most seen running,
// the builds finished, and the resident peak above the idle process (the high-water mark, reset
// before the burst) with the index of the last build still cached.
void BM_WriteBurst50000(benchmark::State& state) {
  auto client = plugin::newAppPlatformListClient(Server().Url("/"), std::make_shared<FixedMinter>(),
                                                 "id", sdk::log::Logger(nullptr));
  Pages();
  double idle = 0, peak = 0;
  int most_running = 0;
  int64_t builds = 0;
  for (auto _ : state) {
    plugin::completionIndexCache cache;
    idle = ResetResidentPeak();
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        plugin::completionHTTPClient lister(client);
        sdk::log::Logger logger(nullptr);
        while (!stop.load()) {
          cache.Invalidate("stacks-1");
          plugin::completionIndexResult r =
              cache.Get(base::Context(), "stacks-1", lister, false, logger);
          if (r.index == nullptr) failed = true;
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      most_running = std::max(most_running, cache.BuildsRunning("stacks-1"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& t : writers) t.join();
    if (failed) state.SkipWithError("a read gave no index");
    peak = StatusMiB("VmHWM") - idle;
    builds = cache.Stats("stacks-1").refreshes;
  }
  state.counters["most_builds_running"] = most_running;
  state.counters["builds_finished"] = static_cast<double>(builds);
  state.counters["peak_above_idle_MiB"] = peak;
}
BENCHMARK(BM_WriteBurst50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a build: fetching the same 100 pages, nothing decoded.
void BM_Fetch50000FromLoopback(benchmark::State& state) {
  base::http::Client http;
  const std::string url = Server().Url("/apis/x/namespaces/stacks-1/completionrecords");
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      base::http::Request req;
      req.url = url + (i == 0 ? "?limit=500" : "?continue=" + std::to_string(i) + "&limit=500");
      req.max_body_bytes = plugin::kCompletionListPageBytes;
      auto resp = http.Do(base::Context(), req);
      if (!resp.ok() || resp->status != 200) state.SkipWithError("fetch");
      benchmark::DoNotOptimize(resp);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Pages().bytes()));
}
BENCHMARK(BM_Fetch50000FromLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
