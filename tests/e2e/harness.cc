#include "tests/e2e/harness.h"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace e2e {
namespace {

// A function-local static is built on first use. Registration runs while globals in other source
// files are being initialized, when a plain global here might not exist yet.
std::mutex& PathsMu() {
  static std::mutex mu;
  return mu;
}
// Callers must hold PathsMu while they call this.
BuildPaths& Paths() {
  static BuildPaths paths;
  return paths;
}

}  // namespace

// The return value exists so that a namespace-scope constant can be initialized with the call,
// which makes it run before main. A later registration replaces an earlier one.
bool RegisterBuildPaths(BuildPaths paths) {
  std::lock_guard<std::mutex> lock(PathsMu());
  Paths() = std::move(paths);
  return true;
}

// The lock covers fetching the reference and not the reads made through it, so registration has to
// be finished before anyone calls this.
const BuildPaths& GetBuildPaths() {
  std::lock_guard<std::mutex> lock(PathsMu());
  return Paths();
}

std::string RecentUtcTime() {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                                std::chrono::seconds(60));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Each fatal assertion leaves the members after it null, and TearDown allows for that.
void PluginTest::SetUp() {
  const BuildPaths& paths = GetBuildPaths();
  ASSERT_FALSE(paths.backend_executable.empty())
      << "the test binary was built without STRIDEWELL_BACKEND_EXE";
  devhost::UpstreamsOptions up_opts;
  up_opts.content_dir = std::filesystem::path(paths.source_dir) / "tools" / "devhost" / "content";
  devhost::LaunchOptions launch;
  launch.executable = paths.backend_executable;
  launch.mutual_tls = true;  // as the host does by default
  // Runs after the defaults are filled in, so a fixture can override them, and before the options
  // are used.
  Configure(up_opts, launch);

  auto upstreams = devhost::Upstreams::Start(std::move(up_opts));
  ASSERT_TRUE(upstreams.ok()) << upstreams.error().Message();
  upstreams_ = std::move(upstreams).value();
  // The variables come from the running upstreams, so they can be added only now, after any
  // entries that Configure put in.
  for (auto& [name, value] : upstreams_->PluginEnvironment()) launch.env.emplace_back(name, value);
  auto plugin = devhost::PluginProcess::Launch(launch);
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  plugin_ = std::move(plugin).value();
  host_ = std::make_unique<devhost::HostClient>(*upstreams_, *plugin_);
}

void PluginTest::TearDown() {
  if (plugin_) {
    // The plugin is stopped before its log is searched, so lines written during shutdown are
    // covered as well.
    auto stopped = plugin_->Stop();
    EXPECT_TRUE(stopped.ok()) << stopped.error().Message();
    if (upstreams_) ExpectNoSecretsInLog();
  }
  host_.reset();
  plugin_.reset();
  upstreams_.reset();
}

std::string PluginTest::MintIdToken(std::string_view user, const devhost::IdTokenOptions& opts) {
  const devhost::DevUser* u = upstreams_->User(user);
  if (u == nullptr) {
    ADD_FAILURE() << "unknown dev user " << user;
    return {};
  }
  auto token = upstreams_->MintIdToken(*u, opts);
  if (!token.ok()) {
    ADD_FAILURE() << token.error().Message();
    return {};
  }
  // Remembered for the log search. A token minted directly on the upstreams is not in this list.
  minted_.push_back(*token);
  return *token;
}

devhost::ResourceAnswer PluginTest::Call(std::string_view method, std::string_view target,
                                         std::string body, const devhost::CallOptions& opts) {
  devhost::CallOptions with_token = opts;
  // A token given by the caller is used as it is, and an empty user sends the call without one.
  // Otherwise a new token is minted for each call.
  if (!with_token.id_token && !with_token.user.empty()) {
    with_token.id_token = MintIdToken(with_token.user, with_token.token_options);
  }
  auto answer = host_->Call(method, target, std::move(body), with_token);
  // This covers only calls that could not be made. An HTTP error status from the plugin comes back
  // as a normal answer for the test to check.
  if (!answer.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << answer.error().Message();
    return {};
  }
  return std::move(answer).value();
}

base::Json PluginTest::Seed(std::string_view resource, std::string_view object_json) {
  base::Result<base::Json> stored = upstreams_->Seed(resource, object_json);
  if (!stored.ok()) {
    ADD_FAILURE() << stored.error().Message();
    return {};
  }
  return std::move(stored).value();
}

std::optional<base::Json> PluginTest::Stored(std::string_view resource,
                                             std::string_view name) const {
  return upstreams_->Stored(resource, name);
}

std::vector<base::Json> PluginTest::StoredAll(std::string_view resource) const {
  return upstreams_->store().Objects(upstreams_->Collection(std::string(resource)));
}

bool PluginTest::WaitForStore(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) const {
  return upstreams_->store().WaitFor([&](const devhost::ResourceStore&) { return pred(); },
                                     timeout);
}

bool PluginTest::WaitForStoreToSettle(std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds timeout) const {
  return upstreams_->store().WaitForQuiet(quiet, timeout);
}

std::vector<std::string> PluginTest::LogLines() const { return plugin_->StderrLines(); }

std::vector<base::Json> PluginTest::LogEntries() const {
  return devhost::JsonLogEntries(plugin_->StderrLines());
}

std::optional<base::Json> PluginTest::WaitForLog(
    std::string_view message, const std::function<bool(const base::Json&)>& match,
    std::chrono::milliseconds timeout) const {
  std::optional<base::Json> found;
  // The result of the wait is not needed: the callback fills `found` only on a match, so after a
  // timeout it is still empty.
  plugin_->WaitForStderrLine(
      [&](std::string_view line) {
        // Lines that are not JSON are passed over, since standard error may carry plain text too.
        auto parsed = base::ParseJson(line);
        if (!parsed.ok() || parsed->StringAt("@message") != message) return false;
        // An empty std::function tests as false, so without `match` the message alone decides.
        if (match && !match(*parsed)) return false;
        found = std::move(parsed).value();
        return true;
      },
      timeout);
  return found;
}

void PluginTest::ExpectNoSecretsInLog() {
  const std::string log = plugin_->StderrText() + plugin_->ForwardedStderr();
  // Each hit is a failure of its own and the loop goes on, so one run names them all.
  for (const std::string& label : upstreams_->SecretsIn(log, minted_)) {
    ADD_FAILURE() << "the plugin's log holds " << label;
  }
}

UpstreamsTest::UpstreamsTest()
    : clock_(std::chrono::system_clock::from_time_t(1933135628)) {}  // 2031-04-05T06:07:08Z

void UpstreamsTest::SetUp() {
  devhost::UpstreamsOptions opts;
  // The upstreams get a pointer to the fixture's clock, so the clock must outlive them. TearDown
  // releases them while the clock member still exists.
  opts.clock = &clock_;
  opts.content_dir =
      std::filesystem::path(GetBuildPaths().source_dir) / "tools" / "devhost" / "content";
  auto upstreams = devhost::Upstreams::Start(std::move(opts));
  ASSERT_TRUE(upstreams.ok()) << upstreams.error().Message();
  upstreams_ = std::move(upstreams).value();
}

void UpstreamsTest::TearDown() { upstreams_.reset(); }

std::string UpstreamsTest::ExchangeForAccessToken(std::string_view user, std::string ns) {
  if (ns.empty()) ns = upstreams_->namespace_();
  devhost::IdTokenOptions opts;
  // The ID token is issued for the same namespace that the request body asks for below.
  opts.namespace_ = ns;
  auto id_token = upstreams_->MintIdToken(*upstreams_->User(user), opts);
  if (!id_token.ok()) {
    ADD_FAILURE() << id_token.error().Message();
    return {};
  }
  httplib::Client client(upstreams_->auth().base_url());
  std::string body =
      base::Json::Object({
                             {"namespace", base::Json::String(ns)},
                             {"audiences", base::Json::Array({base::Json::String("norvale")})},
                             {"subjectToken", base::Json::String(*id_token)},
                         })
          .Encode();
  auto res = client.Post("/v1/sign-access-token",
                         {{"Authorization", "Bearer " + upstreams_->credential()}}, body,
                         "application/json");
  // The result is false when no HTTP response arrived at all, and the message then shows -1 in
  // place of a status.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "exchange failed with " << (res ? res->status : -1);
    return {};
  }
  auto answer = base::ParseJson(res->body);
  // A 200 answer that does not parse or has no "data" gives an empty token and not a test failure
  // here.
  const base::Json* data = answer.ok() ? answer->Find("data") : nullptr;
  return data != nullptr ? data->StringAt("token") : std::string();
}

}  // namespace e2e
