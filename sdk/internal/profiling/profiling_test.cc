/*
 * Checks the environment parsing against a table, and the HTTP endpoint by sending real requests
 * to servers on free loopback ports. Several tests depend on timing: a helper thread or a first
 * request has to be still running when the next request arrives. Helper threads are joined before
 * the fatal assertions that follow them, because such an assertion returns at once and destroying
 * a joinable thread ends the process.
 */
#include "sdk/internal/profiling/profiling.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace sdk::profiling {
namespace {

// The pprof tool command that can read a profile file here, or empty.
std::string PprofTool() {
  // system returns 0 here only when the command ran and succeeded; a missing tool gives the
  // shell's nonzero status.
  if (std::system("go tool pprof -h >/dev/null 2>&1") == 0) return "go tool pprof";
  if (std::system("google-pprof --help >/dev/null 2>&1") == 0) return "google-pprof";
  return "";
}

TEST(ProfilingConfigTest, EnabledByEitherVariableOnTheirPorts) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    int port;
    bool warned = false;
  };
  // The comparison with "true" is exact, so "1" and "TRUE" stay off. With both port variables set,
  // 7070 from the first wins over 7071. A refused port, 0 included, turns the endpoint off, keeps
  // 6060 and warns.
  const Case cases[] = {
      {{}, false, 6060},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"}}, true, 6060},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "1"}}, false, 6060},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, 6060},
      {{{"QZ_PLUGINS_PROFILER", "my-app"}}, true, 6060},
      {{{"QZ_PLUGINS_PROFILER", "other-app"}}, false, 6060},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"}, {"QZ_PLUGIN_PROFILING_PORT", "7070"}}, true, 7070},
      {{{"QZ_PLUGINS_PROFILER", "my-app"}, {"QZ_PLUGINS_PROFILER_PORT", "7071"}}, true, 7071},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"},
        {"QZ_PLUGIN_PROFILING_PORT", "7070"},
        {"QZ_PLUGINS_PROFILER_PORT", "7071"}},
       true,
       7070},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"}, {"QZ_PLUGIN_PROFILING_PORT", "http"}},
       false,
       6060,
       true},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"}, {"QZ_PLUGIN_PROFILING_PORT", "70000"}},
       false,
       6060,
       true},
      {{{"QZ_PLUGIN_PROFILING_ENABLED", "true"}, {"QZ_PLUGIN_PROFILING_PORT", "0"}},
       false,
       6060,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    auto sink = std::make_shared<log::MemorySink>();
    ProfilingConfig cfg = ProfilingConfigFromEnv(
        "my-app",
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        log::Logger(sink));
    EXPECT_EQ(cfg.enabled, c.enabled);
    EXPECT_EQ(cfg.port, c.port);
    bool warned = false;
    for (const std::string& line : sink->Lines()) {
      warned |= line.find("Invalid profiling port") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(ProfilingServerTest, OffOrOnABusyPortThereIsNoServer) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink);
  EXPECT_EQ(ProfilingServer::Start({.enabled = false}, logger), nullptr);
  // Port 0 lets the system choose; port() then gives a number known to be taken for the second
  // Start, as long as first stays alive.
  auto first = ProfilingServer::Start({.enabled = true, .port = 0}, logger);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ProfilingServer::Start({.enabled = true, .port = first->port()}, logger), nullptr);
  bool warned = false;
  for (const std::string& line : sink->Lines()) {
    // Both parts must be on the same line, so a warning about something else does not count.
    warned |= line.find("Profiling endpoint not started: cannot listen") != std::string::npos &&
              line.find("\"@level\":\"warn\"") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

class ProfilingServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    server_ = ProfilingServer::Start({.enabled = true, .port = 0}, log::Logger(sink_));
    ASSERT_NE(server_, nullptr);
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->port());
    // A profile is answered only after its full duration, so this has to exceed the longest one
    // requested here.
    c.set_read_timeout(std::chrono::seconds(60));
    return c.Get(path);
  }
  // Declared before server_, so it is destroyed after it.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<ProfilingServer> server_;
};

TEST_F(ProfilingServerFixture, ListsThreadsWithNamesAndCpuTimes) {
  std::thread named([] {
    // Linux keeps at most 15 characters of a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "probe-thread");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  // Gives the thread time to set its name; its 500 ms sleep keeps it alive while the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto res = Get("/debug/pprof/threads");
  named.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(" probe-thread user="), std::string::npos) << res->body;
  // The main thread's ID equals the process ID.
  EXPECT_NE(res->body.find(std::to_string(getpid()) + " "), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("system="), std::string::npos);
}

TEST_F(ProfilingServerFixture, RejectsBadSecondsAndASecondProfileMeanwhile) {
  // 0 and 301 lie just outside the range, -1 parses but is too small, and x and 1.5 fail to parse.
  for (const char* bad : {"0", "301", "x", "-1", "1.5"}) {
    auto res = Get(std::string("/debug/pprof/profile?seconds=") + bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
  std::thread first([&] {
    auto res = Get("/debug/pprof/profile?seconds=2");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  });
  // Half a second in, the two-second profile is still running and holds the busy flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = Get("/debug/pprof/profile?seconds=1");
  first.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  // This test binary runs on the C library's allocator: the heap endpoint says what it needs.
  auto heap = Get("/debug/pprof/heap?seconds=1");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 501);
  EXPECT_NE(heap->body.find("tcmalloc"), std::string::npos);
}

TEST_F(ProfilingServerFixture, ServesACpuProfileThePprofToolReads) {
  std::atomic<bool> stop{false};
  // The CPU profiler samples by CPU time used, so an idle process would give it next to nothing;
  // volatile keeps the loop's work from being optimized away.
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  auto res = Get("/debug/pprof/profile?seconds=1");
  stop = true;
  busy.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The legacy binary header: words 0 (header count), 3 (header words), 0 (version).
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(res->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  const std::string tool = PprofTool();
  if (tool.empty()) {
    GTEST_SKIP() << "no pprof tool here (neither `go tool pprof` nor `google-pprof`): the "
                    "profile's header was checked, its reading by the tool was not";
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process ID keeps test runs that overlap from sharing a file.
  const std::filesystem::path file = dir / fmt::format("stridewell-cpu-{}.prof", getpid());
  {
    // The inner block closes the stream, so the data is in the file before the tool reads it.
    std::ofstream out(file, std::ios::binary);
    out << res->body;
  }
  // Doubled braces are fmt's escape: the shell gets ${HOME:-/tmp}, a home directory for the tool
  // even when HOME is unset. Errors go to the .txt file too, which is shown when a check fails.
  const std::string cmd = fmt::format("HOME=${{HOME:-/tmp}} {} -raw {} > {}.txt 2>&1", tool,
                                      file.string(), file.string());
  const int rc = std::system(cmd.c_str());
  std::ifstream txt(file.string() + ".txt");
  std::string report((std::istreambuf_iterator<char>(txt)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".txt");
  EXPECT_EQ(rc, 0) << report;
  EXPECT_NE(report.find("Samples"), std::string::npos) << report;
}

}  // namespace
}  // namespace sdk::profiling
