// In-process route tests: the real `App`, built per call's plugin context by the instance
// manager exactly as the frame builds it, behind the default middleware chain, over the host
// emulator's upstreams on loopback (the resource API with the stack key set, the auth service
// with token exchange and its key set, the HTTPS content server). A call is made by method,
// target, headers and user, built the way the host builds it, and its answer is recorded:
// status, headers and body. No process boundary and no gRPC: a behaviour table runs in
// milliseconds a row and can run under ThreadSanitizer.
//
// Each test gets fresh upstreams and a fresh instance. The process's log sink is captured
// for the test to read, and after each test no log line may hold the app's credential or any
// token minted or exchanged during it.
//
//   class MyRouteTest : public plugin::routetest::RouteTest {};
//   TEST_F(MyRouteTest, AnswersTheUpstreamStatus) {
//     up().resource_api().InjectFault({"GET", "/apis/"}, 1, {.status = 503});
//     plugin::routetest::RouteAnswer a = Call("GET", "/stridewell-settings");
//     EXPECT_EQ(a.status, 503);
//     EXPECT_EQ(a.Header("Cache-Control"), "no-store");
//   }
//
// This library is the one way for the app's tests to reach the host emulator (`tools/devhost`):
// its headers come in through the headers of this folder. The process-wide parts of the app
// (the group of `AppGroup`, the resource client's shared HTTP client and once-only lines, the
// process's trust file of outgoing HTTPS) are not made fresh per test: the upstreams serve the
// default group. The HTTPS content server is trusted by what takes its trust from the test's
// settings (the package fetcher names the settings' CA file as its own trust store), and by
// nothing that uses the process's.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/background.h"
#include "base/error.h"
#include "base/json_tree.h"
#include "pkg/plugin/app.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/test_log_capture.h"
#include "sdk/backend/resource/httpadapter/http.h"
#include "tools/devhost/resource_request.h"
#include "tools/devhost/upstreams.h"

namespace plugin::routetest {

// What a call answered.
struct RouteAnswer {
  int status = 0;  // HTTP status of the first message; 0 when nothing was sent
  // Headers of all messages, names as the handler wrote them.
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;  // every message's body, in order
  int messages = 0;
  base::Error err;  // what the instance's CallResource returned

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  // Every header as "Name: value" lines in name order, for byte-exact comparisons.
  std::string HeaderLines() const;
};

// A handler as the route table calls it, with the instance that serves the call.
using RouteHandler = std::function<void(App& app, sdk::httpadapter::ResponseWriter& w,
                                        const sdk::httpadapter::Request& r)>;

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Called before anything starts: a fixture changes how the upstreams start.
  virtual void Configure(devhost::UpstreamsOptions& upstreams) { (void)upstreams; }

  devhost::Upstreams& up() { return *upstreams_; }
  devhost::ResourceStore& store() { return upstreams_->store(); }
  // The deployment settings every instance is built with (in its own process state, made
  // fresh for each test): what the upstreams' environment gives.
  const Settings& settings() const { return *settings_; }
  // What every instance of the test shares: those settings and fresh process-wide caches.
  const appProcessState& process() const { return process_; }

  // A fresh ID token; it is also looked for in the log at the end.
  std::string MintIdToken(std::string_view user = "admin",
                          const devhost::IdTokenOptions& opts = {});

  // A resource call through the middleware chain and the instance manager. `opts.timeout`
  // becomes the call's deadline and `opts.metadata` its incoming metadata. A call that cannot
  // be built fails the test and returns status 0. Calls may be made from several threads at
  // once.
  RouteAnswer Call(std::string_view method, std::string_view target, std::string body = {},
                   const devhost::CallOptions& opts = {});

  // The same call served by `handler` in place of the route table, on the instance and in the
  // context the route table would have: for shared pieces that several routes call.
  RouteAnswer CallHandler(const RouteHandler& handler, std::string_view method,
                          std::string_view target, std::string body = {},
                          const devhost::CallOptions& opts = {});

  // The store, in the app's group and version and the stack namespace.
  base::Json Seed(std::string_view resource, std::string_view object_json);
  std::optional<base::Json> Stored(std::string_view resource, std::string_view name) const;

  // The log lines written since the test began, and those that are JSON objects.
  std::vector<std::string> LogLines() const;
  std::vector<base::Json> LogEntries() const;
  // The JSON lines whose "@message" is `message`.
  std::vector<base::Json> LogEntries(std::string_view message) const;

  // Fails the test when a log line holds a secret (see above). TearDown runs it too.
  void ExpectNoSecretsInLog();

 private:
  // The call through `chain`.
  RouteAnswer Send(sdk::backend::Handler& chain, std::string_view method, std::string_view target,
                   std::string body, const devhost::CallOptions& opts);

  std::unique_ptr<sdk::log::TestLogCapture> log_;
  std::unique_ptr<devhost::Upstreams> upstreams_;
  std::shared_ptr<const Settings> settings_;
  appProcessState process_;
  // Dispose timers of replaced instances; declared before the manager, which posts to it.
  std::unique_ptr<base::BackgroundTasks> background_;
  std::shared_ptr<sdk::instancemgmt::InstanceManager> manager_;
  std::shared_ptr<sdk::backend::Handler> chain_;
  std::mutex minted_mu_;
  std::vector<std::string> minted_;  // guarded by minted_mu_
};

}  // namespace plugin::routetest
