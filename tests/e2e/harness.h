// GoogleTest fixtures for end-to-end tests: the embedded upstreams run in the test process and
// the real plugin executable runs as a child, started the way the host starts it. Helpers mint
// tokens for users, seed and inspect the store, inject faults, read the plugin's log lines and
// wait for background work by watching the store. Everything the fixture starts is stopped
// when the test ends, also when it fails; and after each test no log line of the plugin may
// hold the app's credential or any token minted during the test.
//
//   class MyRouteTest : public e2e::PluginTest {};
//   TEST_F(MyRouteTest, Answers) {
//     Seed("assignments", R"({"metadata":{"name":"a1"},"spec":{...}})");
//     devhost::ResourceAnswer a = Call("GET", "/assignments/my");
//     EXPECT_EQ(a.status, 200);
//     EXPECT_TRUE(WaitForStore([&] { return Stored("assignments", "a1")->Find("status"); }));
//   }
//
// The end-to-end tests reach the host emulator (`tools/devhost`: launcher, host client,
// upstreams, gateway, tour) through this header only.
//
// Faults and request logs are on each upstream:
//   up().resource_api().InjectFault({.method = "GET", .path_prefix = "/apis/"}, 1,
//                                   {.status = 503, .retry_after = "7"});
//   up().auth().RequestsTo("POST", "/v1/sign-access-token");
//   up().content().SetFile("/packages/repository.json", "null");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tools/devhost/gateway.h"
#include "tools/devhost/host_client.h"
#include "tools/devhost/launcher.h"
#include "tools/devhost/tour.h"
#include "tools/devhost/upstreams.h"

namespace e2e {

// Where the build put the backend executable and the source tree (each test binary passes
// them in through its compile definitions; see the bottom of this file).
struct BuildPaths {
  std::string backend_executable;
  std::string source_dir;
};
bool RegisterBuildPaths(BuildPaths paths);
const BuildPaths& GetBuildPaths();

// A UTC time one minute ago in RFC 3339 with whole seconds, as a client reports a completion.
std::string RecentUtcTime();

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Called before anything starts: a fixture changes how the upstreams and the plugin start.
  virtual void Configure(devhost::UpstreamsOptions& upstreams, devhost::LaunchOptions& launch) {
    (void)upstreams;
    (void)launch;
  }

  devhost::Upstreams& up() { return *upstreams_; }
  devhost::PluginProcess& plugin() { return *plugin_; }
  devhost::HostClient& host() { return *host_; }
  devhost::ResourceStore& store() { return upstreams_->store(); }

  // Tokens. Every token minted here is also checked against the plugin's log at the end.
  std::string MintIdToken(std::string_view user = "admin",
                          const devhost::IdTokenOptions& opts = {});

  // A resource call; a call that cannot be made at all fails the test and returns status 0.
  devhost::ResourceAnswer Call(std::string_view method, std::string_view target,
                               std::string body = {}, const devhost::CallOptions& opts = {});

  // The store, in the app's group and version and the stack namespace.
  base::Json Seed(std::string_view resource, std::string_view object_json);
  std::optional<base::Json> Stored(std::string_view resource, std::string_view name) const;
  std::vector<base::Json> StoredAll(std::string_view resource) const;
  // Waits until `pred` holds, checking it after each change of the store.
  bool WaitForStore(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the store has not changed for `quiet`: background writes have settled.
  bool WaitForStoreToSettle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The plugin's log: every line, and the lines that are JSON objects.
  std::vector<std::string> LogLines() const;
  std::vector<base::Json> LogEntries() const;
  // Waits for a JSON log line whose "@message" is `message` (and that satisfies `match`).
  std::optional<base::Json> WaitForLog(
      std::string_view message, const std::function<bool(const base::Json&)>& match = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Fails the test when a log line holds the credential, a minted ID token, or an access
  // token seen by the resource API. TearDown runs it too.
  void ExpectNoSecretsInLog();

 private:
  std::unique_ptr<devhost::Upstreams> upstreams_;
  std::unique_ptr<devhost::PluginProcess> plugin_;
  std::unique_ptr<devhost::HostClient> host_;
  std::vector<std::string> minted_;
};

// The embedded upstreams alone, on a clock that stands still until the test moves it (the
// fakes read it; no plugin runs), for tests of the fakes themselves.
class UpstreamsTest : public ::testing::Test {
 protected:
  UpstreamsTest();
  void SetUp() override;
  void TearDown() override;

  devhost::Upstreams& up() { return *upstreams_; }
  // An access token from an exchange at the fake auth service, for `user`'s ID token issued
  // for `ns` (default: the stack namespace).
  std::string ExchangeForAccessToken(std::string_view user = "admin", std::string ns = {});

  base::FakeClock clock_;

 private:
  std::unique_ptr<devhost::Upstreams> upstreams_;
};

}  // namespace e2e

#if defined(STRIDEWELL_BACKEND_EXE) && defined(STRIDEWELL_SOURCE_DIR)
namespace e2e::internal {
inline const bool kBuildPathsRegistered =
    RegisterBuildPaths({STRIDEWELL_BACKEND_EXE, STRIDEWELL_SOURCE_DIR});
}  // namespace e2e::internal
#endif
