// The profiling endpoint of the real executable: on 127.0.0.1 at the configured port when the
// environment enables it, serving the thread list and profiles while the plugin serves calls;
// absent otherwise, and a busy port leaves the plugin serving without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, which makes bind pick an unused one; getsockname then writes the
  // chosen number back into addr.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port: " << strerror(errno);
  }
  // The socket has to be closed before the number is handed out, or the plugin could not bind the
  // port itself. sin_port is in network byte order, hence ntohs.
  close(fd);
  return ntohs(addr.sin_port);
}

// The result converts to false when no HTTP answer arrives at all, which is how a test sees that
// nothing listens; an error status still converts to true. The long read timeout leaves room for
// profiles that take a second to collect.
httplib::Result Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(2));
  c.set_read_timeout(std::chrono::seconds(30));
  return c.Get(path);
}

// Launches the plugin with profiling variables in its environment. Subclasses vary one part:
// ProfilingEnv for other variables, or Configure for what happens before launch. port_ is set when
// the fixture is constructed, so it is ready by the time ProfilingEnv reads it.
class ProfilingEndpointTest : public PluginTest {
 protected:
  virtual devhost::EnvChanges ProfilingEnv() {
    return {{"QZ_PLUGIN_PROFILING_ENABLED", "true"},
            {"QZ_PLUGIN_PROFILING_PORT", std::to_string(port_)}};
  }
  void Configure(devhost::UpstreamsOptions&, devhost::LaunchOptions& launch) override {
    // Appended one by one, so entries already in launch.env are kept.
    for (auto& e : ProfilingEnv()) launch.env.push_back(e);
    // tcmalloc preloaded, as an operator does for heap profiles (not under a sanitizer, whose
    // runtime must come first).
    if (!kSanitized && std::filesystem::exists(kTcmalloc)) {
      launch.env.emplace_back("LD_PRELOAD", kTcmalloc);
    }
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Taken from the flags this test is compiled with, and assumed to hold for the plugin executable
  // too.
  static constexpr bool kSanitized = true;
#else
  static constexpr bool kSanitized = false;
#endif
  static constexpr char kTcmalloc[] = "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4";
  int port_ = FreePort();
};

TEST_F(ProfilingEndpointTest, ServesThreadsAndProfilesOnLoopback) {
  // Waiting for this line first keeps the requests below from racing the listener's start; the
  // predicate also pins the loopback address and the configured port.
  ASSERT_TRUE(WaitForLog("Profiling endpoint started", [&](const base::Json& j) {
    return j.StringAt("address") == "127.0.0.1:" + std::to_string(port_);
  }));
  auto threads = Get(port_, "/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  // On Linux the main thread's id equals the process id, so the list must contain it. The space
  // after it keeps pid 123 from matching 1234.
  EXPECT_NE(threads->body.find(std::to_string(plugin().pid()) + " "), std::string::npos)
      << threads->body;
  EXPECT_NE(threads->body.find("user="), std::string::npos);

  auto cpu = Get(port_, "/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->status, 200);
  EXPECT_GT(cpu->body.size(), 5 * sizeof(uintptr_t));

  auto heap = Get(port_, "/debug/pprof/heap?seconds=1");
  ASSERT_TRUE(heap);
  // The same condition as in Configure: without the preloaded library the heap profile cannot be
  // served, and the 501 tells the operator what to preload.
  if (kSanitized || !std::filesystem::exists(kTcmalloc)) {
    EXPECT_EQ(heap->status, 501);
    EXPECT_NE(heap->body.find("LD_PRELOAD=libtcmalloc.so.4"), std::string::npos);
  } else {
    EXPECT_EQ(heap->status, 200);
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(heap->body.rfind("heap profile:", 0), 0u) << heap->body.substr(0, 200);
  }
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// Here the enabling value is a plugin id instead of "true", and the port comes from its own older
// variable.
class ProfilingLegacyTest : public ProfilingEndpointTest {
  devhost::EnvChanges ProfilingEnv() override {
    return {{"QZ_PLUGINS_PROFILER", "norvale-stridewell-app"},
            {"QZ_PLUGINS_PROFILER_PORT", std::to_string(port_)}};
  }
};

TEST_F(ProfilingLegacyTest, TheOlderVariablesEnableItToo) {
  ASSERT_TRUE(WaitForLog("Profiling endpoint started"));
  auto index = Get(port_, "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
}

// Both switches are present but neither enables the endpoint: one says "false", the other names a
// different app. The port is still passed, so the test knows where a listener would have appeared.
class ProfilingDisabledTest : public ProfilingEndpointTest {
  devhost::EnvChanges ProfilingEnv() override {
    return {{"QZ_PLUGIN_PROFILING_ENABLED", "false"},
            {"QZ_PLUGINS_PROFILER", "another-app"},
            {"QZ_PLUGIN_PROFILING_PORT", std::to_string(port_)}};
  }
};

TEST_F(ProfilingDisabledTest, NothingListens) {
  EXPECT_EQ(Call("GET", "/health").status, 200);  // the plugin is up and serving
  EXPECT_FALSE(Get(port_, "/debug/pprof/"));
  // The shared prefix covers the "started" and the "not started" messages alike: a disabled
  // endpoint is not even attempted.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("Profiling endpoint"), std::string::npos) << line;
  }
}

// Occupies a port before the plugin launches and keeps it until the plugin has been torn down.
class ProfilingBusyPortTest : public ProfilingEndpointTest {
 protected:
  void Configure(devhost::UpstreamsOptions& up, devhost::LaunchOptions& launch) override {
    // Something else holds the port already.
    holder_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("someone else", "text/plain");
    });
    // Replaces the number FreePort gave with one that is really held by this server.
    port_ = holder_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
    holder_thread_ = std::thread([this] { holder_.listen_after_bind(); });
    while (!holder_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must come after port_ is replaced, since this is where the port is copied into the plugin's
    // environment.
    ProfilingEndpointTest::Configure(up, launch);
  }
  // The plugin goes first, so the port stays taken for its whole life. stop() then makes the
  // listening call return, without which join() would wait forever; the thread must be joined
  // before its destructor runs.
  void TearDown() override {
    ProfilingEndpointTest::TearDown();
    holder_.stop();
    holder_thread_.join();
  }
  httplib::Server holder_;
  std::thread holder_thread_;
};

TEST_F(ProfilingBusyPortTest, IsLoggedAndThePluginServesOn) {
  EXPECT_TRUE(WaitForLog("Profiling endpoint not started: cannot listen"));
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace e2e
