// The log line format: the two request lines of every call, formatted with the fields the
// chain gives them, into a reused buffer and through a logger whose sink drops the line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/alloc_counter.h"
#include "sdk/backend/log/log.h"

namespace {

using sdk::log::Field;
using sdk::log::Fields;
using sdk::log::Level;

class DiscardSink final : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// What the contextual-logger middleware and the app add to each line of a call.
Fields LoggerFields() {
  return {{"endpoint", "callResource"},
          {"plugin", "norvale-stridewell-app"},
          {"pluginId", "norvale-stridewell-app"},
          {"pluginVersion", "2.25.0"}};
}

void BM_AppendLineCompleted(benchmark::State& state) {
  const Fields logger_fields = LoggerFields();
  const Fields call_fields = {
      {"status", "ok"}, {"duration", "41.207µs"}, {"statusSource", "plugin"}};
  const auto now = std::chrono::system_clock::now();
  std::string line;
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    line.clear();
    sdk::log::AppendLine(&line, Level::kInfo, "Plugin Request Completed", logger_fields,
                         call_fields, now);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AppendLineCompleted);

void BM_LoggerStartedAndCompleted(benchmark::State& state) {
  const sdk::log::Logger logger =
      sdk::log::Logger(std::make_shared<DiscardSink>()).WithFields(LoggerFields());
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    logger.Debug("Plugin Request Started");
    logger.Info("Plugin Request Completed", "status", "ok", "duration", "41.207µs", "statusSource",
                "plugin");
  }
}
BENCHMARK(BM_LoggerStartedAndCompleted);

void BM_LoggerLineWithError(benchmark::State& state) {
  const sdk::log::Logger logger =
      sdk::log::Logger(std::make_shared<DiscardSink>()).WithFields(LoggerFields());
  const base::Error err = base::Error::New("app platform list: upstream returned 503");
  bench::AllocReport allocs(state);
  for (auto _ : state) {
    logger.Error("Plugin Request Completed", "status", "error", "duration", "1.5ms", "error", err,
                 "statusSource", "downstream");
  }
}
BENCHMARK(BM_LoggerLineWithError);

}  // namespace

BENCHMARK_MAIN();
