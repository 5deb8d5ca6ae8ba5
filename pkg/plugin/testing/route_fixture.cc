/*
 * Drives resource calls through the plugin's handler chain inside the test process and records
 * what comes back. Set-up builds each layer from the ones before it: upstreams, settings read from
 * their environment, process state, instance manager, middleware chain. Call and CallHandler
 * differ in the innermost handler; both go through Send, which adds a token, builds the wire
 * request and collects the answer. Minted tokens are remembered under a mutex, so that the log
 * scan at tear-down can look for them before the layers are released, chain first.
 */
#include "pkg/plugin/testing/route_fixture.h"

#include <strings.h>

#include <utility>

#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/package_recommendations.h"
#include "sdk/backend/conversions.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/records.h"
#include "sdk/backend/resource/httpadapter/httpadapter.h"

namespace plugin::routetest {
namespace {

// The final handler of `CallHandler`: the call's instance from the manager, then the
// resource-call adapter around the handler in place of the route table.
class OnInstance final : public sdk::backend::Handler {
 public:
  // Both arguments are kept by reference and must outlive this object. CallHandler meets that: its
  // chain is a local, gone before the caller's handler or the fixture's manager.
  OnInstance(sdk::instancemgmt::InstanceManager& manager, const RouteHandler& handler)
      : manager_(manager), handler_(handler) {}

  base::Error CallResource(const base::Context& ctx, const sdk::backend::CallResourceRequest& req,
                           sdk::backend::CallResourceResponseSender& sender) override {
    base::Result<sdk::instancemgmt::Instance> instance = manager_.Get(ctx, req.plugin_context);
    if (!instance.ok()) return instance.error();
    // This shared pointer keeps the App alive until CallResource returns; the adapter below holds
    // only a plain reference to it.
    auto app = std::dynamic_pointer_cast<App>(*instance);
    if (app == nullptr) return base::Error::New("the instance is not an App");
    class Adapter final : public sdk::httpadapter::HttpHandler {
     public:
      Adapter(App& app, const RouteHandler& handler) : app_(app), handler_(handler) {}
      void ServeHTTP(sdk::httpadapter::ResponseWriter& w,
                     const sdk::httpadapter::Request& r) override {
        handler_(app_, w, r);
      }

     private:
      App& app_;
      const RouteHandler& handler_;
    };
    return sdk::httpadapter::New(std::make_shared<Adapter>(*app, handler_))
        ->CallResource(ctx, req, sender);
  }
  unsigned Capabilities() const override { return kCallResource; }

 private:
  sdk::instancemgmt::InstanceManager& manager_;
  const RouteHandler& handler_;
};

}  // namespace

std::string RouteAnswer::Header(std::string_view name) const {
  for (const auto& [key, values] : headers) {
    // The lengths are compared first because strncasecmp looks at no more than name.size()
    // characters: without that, "Cache" would match "Cache-Control". The map's keys are
    // case-sensitive, so two spellings of one header can both be present; the first in byte order
    // that has a value wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0 &&
        !values.empty()) {
      return values.front();
    }
  }
  return {};
}

std::string RouteAnswer::HeaderLines() const {
  std::string out;
  for (const auto& [key, values] : headers) {
    // A header with two values gives two lines, and one with an empty value list gives none.
    for (const std::string& v : values) {
      out.append(key).append(": ").append(v).append("\n");
    }
  }
  return out;
}

void RouteTest::SetUp() {
  // Captured from the start, so that set-up lines (an instance's first lines) count too.
  log_ = std::make_unique<sdk::log::TestLogCapture>();
  devhost::UpstreamsOptions up_opts;
  // Must come before Start, which takes the options by move; later changes to them would have no
  // effect.
  Configure(up_opts);
  auto upstreams = devhost::Upstreams::Start(std::move(up_opts));
  ASSERT_TRUE(upstreams.ok()) << upstreams.error().Message();
  upstreams_ = std::move(upstreams).value();

  // The settings the real process would read from the environment it is started with.
  const auto env = upstreams_->PluginEnvironment();
  // The lookup answers from the upstreams' list alone. A name missing there counts as unset, even
  // if the test process has such a variable.
  base::Result<Settings> settings =
      LoadSettings([&env](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, value] : env) {
          if (key == name) return value;
        }
        return std::nullopt;
      });
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  settings_ = std::make_shared<const Settings>(std::move(settings).value());
  // The resource client reads the group of the process's settings, not the instance's.
  ASSERT_EQ(settings_->app_group, AppGroup()) << "the upstreams must serve the process's group";

  process_ = appProcessState{settings_, newPackageCache(settings_),
                             std::make_shared<appPlatformUpstream>()};

  background_ = std::make_unique<base::BackgroundTasks>();
  // The factory holds its own copy of the process state, so it does not refer back to the fixture.
  auto provider = sdk::instancemgmt::NewAppInstanceProvider(
      [process = process_](const base::Context& ctx, const sdk::backend::AppInstanceSettings& s) {
        return NewAppWith(ctx, s, process);
      });
  // Replaced instances are disposed at once rather than after the frame's delay.
  manager_ =
      sdk::instancemgmt::NewInstanceManager(provider, std::chrono::nanoseconds(0), *background_);
  // The dispatcher gets the same manager that CallHandler uses, so both kinds of call draw their
  // instances from one place.
  auto chain = sdk::backend::HandlerFromMiddlewares(sdk::instancemgmt::NewDispatcher(manager_),
                                                    sdk::backend::DefaultMiddlewares());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  chain_ = std::move(chain).value();
}

void RouteTest::TearDown() {
  // Background status writes that the test's calls started end against this test's upstreams
  // and log into this test's capture.
  EXPECT_TRUE(internal::WaitAssignmentWritesIdle(std::chrono::seconds(30)))
      << "assignment status writes still running";
  // A failed ASSERT in SetUp skips the test body but TearDown still runs, so upstreams_ can be
  // null here, and the scan dereferences it.
  if (upstreams_) ExpectNoSecretsInLog();
  // The order matters. The chain's dispatcher was given the manager, so the chain goes first; the
  // manager posts to background_, so it goes before that; the upstreams stay up until running
  // dispose timers have ended; the log capture outlasts everything that may write to it.
  chain_.reset();
  manager_.reset();
  background_.reset();  // waits for dispose timers that are already running
  upstreams_.reset();
  log_.reset();
}

std::string RouteTest::MintIdToken(std::string_view user, const devhost::IdTokenOptions& opts) {
  const devhost::DevUser* u = upstreams_->User(user);
  if (u == nullptr) {
    // ADD_FAILURE marks the test failed and carries on; the ASSERT macros return without a value
    // and so cannot be used in a function that returns one.
    ADD_FAILURE() << "unknown dev user " << user;
    return {};
  }
  base::Result<std::string> token = upstreams_->MintIdToken(*u, opts);
  if (!token.ok()) {
    ADD_FAILURE() << token.error().Message();
    return {};
  }
  // Send mints tokens too, and calls may run on several threads, so the list needs the lock.
  std::lock_guard<std::mutex> g(minted_mu_);
  minted_.push_back(*token);
  return *token;
}

RouteAnswer RouteTest::Call(std::string_view method, std::string_view target, std::string body,
                            const devhost::CallOptions& opts) {
  return Send(*chain_, method, target, std::move(body), opts);
}

RouteAnswer RouteTest::CallHandler(const RouteHandler& handler, std::string_view method,
                                   std::string_view target, std::string body,
                                   const devhost::CallOptions& opts) {
  // The chain is built anew for each call because the handler is its innermost part. It lives
  // until Send has returned.
  auto chain = sdk::backend::HandlerFromMiddlewares(
      std::make_shared<OnInstance>(*manager_, handler), sdk::backend::DefaultMiddlewares());
  if (!chain.ok()) {
    ADD_FAILURE() << chain.error().Message();
    return {};
  }
  return Send(**chain, method, target, std::move(body), opts);
}

RouteAnswer RouteTest::Send(sdk::backend::Handler& chain, std::string_view method,
                            std::string_view target, std::string body,
                            const devhost::CallOptions& opts) {
  // A token already in the options wins and is sent as given. Otherwise one is minted for the
  // named user, and with an empty user this step adds none. If minting fails, the call still goes
  // on with an empty token, in a test already marked failed.
  devhost::CallOptions with_token = opts;
  if (!with_token.id_token && !with_token.user.empty()) {
    with_token.id_token = MintIdToken(with_token.user, with_token.token_options);
  }
  base::Result<pluginv2::CallResourceRequest> wire =
      devhost::BuildResourceRequest(*upstreams_, method, target, std::move(body), with_token);
  if (!wire.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << wire.error().Message();
    return {};
  }
  // The request passes through its protobuf form and the SDK's conversion, so a call here covers
  // that conversion as well.
  const sdk::backend::CallResourceRequest req =
      sdk::backend::CallResourceRequestFromProto(std::move(wire).value());

  sdk::backend::IncomingMetadata metadata;
  for (const auto& [key, value] : opts.metadata) metadata.entries.emplace(key, value);
  // The deadline starts counting here, after the token and the request are made, so that work does
  // not use up the call's timeout.
  const base::Context ctx =
      base::Context::Background().WithTimeout(opts.timeout).WithValue(std::move(metadata));

  RouteAnswer answer;
  // Merges a streamed answer into one. If a handler sends status 200 with "ab" and then a second
  // message with "cd", the result is status 200, body "abcd" and 2 messages; a header sent in both
  // keeps both values. The lambda writes to a local without a lock, so a handler must send one
  // message at a time and none after CallResource returns.
  sdk::backend::CallResourceResponseSenderFunc sender(
      [&answer](const sdk::backend::CallResourceResponse& r) {
        if (answer.messages++ == 0) answer.status = r.status;
        for (const auto& [name, values] : r.headers) {
          auto& all = answer.headers[name];
          all.insert(all.end(), values.begin(), values.end());
        }
        answer.body += r.body;
        return base::Error();
      });
  // An error is recorded rather than failing the test, so a test can expect one.
  answer.err = chain.CallResource(ctx, req, sender);
  return answer;
}

base::Json RouteTest::Seed(std::string_view resource, std::string_view object_json) {
  base::Result<base::Json> stored = upstreams_->Seed(resource, object_json);
  if (!stored.ok()) {
    ADD_FAILURE() << stored.error().Message();
    return {};
  }
  return std::move(stored).value();
}

std::optional<base::Json> RouteTest::Stored(std::string_view resource,
                                            std::string_view name) const {
  return upstreams_->Stored(resource, name);
}

std::vector<std::string> RouteTest::LogLines() const { return log_->Lines(); }

std::vector<base::Json> RouteTest::LogEntries() const {
  return devhost::JsonLogEntries(log_->Lines());
}

std::vector<base::Json> RouteTest::LogEntries(std::string_view message) const {
  return devhost::JsonLogEntries(log_->Lines(), message);
}

void RouteTest::ExpectNoSecretsInLog() {
  std::string log;
  // The newline keeps the end of one line and the start of the next from reading as one string.
  for (const std::string& line : log_->Lines()) log += line + "\n";
  std::vector<std::string> minted;
  {
    // The list is copied so that the scan runs without holding the lock.
    std::lock_guard<std::mutex> g(minted_mu_);
    minted = minted_;
  }
  // Each label is a separate non-fatal failure, so one run reports all of them.
  for (const std::string& label : upstreams_->SecretsIn(log, minted)) {
    ADD_FAILURE() << "the log holds " << label;
  }
}

}  // namespace plugin::routetest
