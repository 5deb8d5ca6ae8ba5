// Runs under ThreadSanitizer.
#include "sdk/backend/instancemgmt/instancemgmt.h"

#include <gtest/gtest.h>
#include <prometheus/gauge.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/backend/log/log.h"
#include "sdk/backend/log/test_log_capture.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/status.h"
#include "sdk/config/config.h"

namespace sdk::instancemgmt {
namespace {

using namespace std::chrono_literals;
using backend::PluginContext;

using CapturedLog = log::TestLogCapture;

// Implements only CheckHealth, whatever `caps` claims. The id goes into the message so that a test
// can tell which instance answered through the dispatcher.
class FakeInstance : public backend::Handler {
 public:
  explicit FakeInstance(int id, unsigned caps) : id(id), caps(caps) {}
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context&, const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "instance " + std::to_string(id),
                                      ""};
  }
  unsigned Capabilities() const override { return caps; }
  const int id;
  const unsigned caps;
};

// Counts its disposals instead of setting a flag, so that a second dispose shows up as 2. The
// counter is atomic because background tasks may dispose while the test thread reads.
class DisposableInstance final : public FakeInstance, public Disposable {
 public:
  using FakeInstance::FakeInstance;
  void Dispose() override { disposed.fetch_add(1); }
  std::atomic<int> disposed{0};
};

// A factory that counts its calls and can be told to fail or to make undisposable instances.
struct FakeFactory {
  // Counts attempts, failed ones included, since it is raised before `fail` is looked at.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> disposable{true};
  unsigned caps = backend::Handler::kCheckHealth;
  // The returned function captures `this`, so the FakeFactory must outlive every provider and
  // manager built from it. The tests declare it first for that reason: locals are destroyed in
  // reverse order.
  InstanceFactory Fn() {
    return [this](const base::Context&,
                  const backend::AppInstanceSettings&) -> base::Result<Instance> {
      // The id is the number of the factory call, starting at 1. Tests use this to tell from an id
      // how many creations came before it.
      int id = ++calls;
      // The downstream mark is what makes the dispatcher's QueryData answer per query instead of
      // returning the error.
      if (fail) return backend::DownstreamError(base::Error::New("factory failed"));
      if (disposable) return Instance(std::make_shared<DisposableInstance>(id, caps));
      return Instance(std::make_shared<FakeInstance>(id, caps));
    };
  }
};

// The cast is unchecked: use it only on instances made by FakeFactory.
int IdOf(const Instance& i) { return static_cast<FakeInstance&>(*i).id; }
// Valid only for instances created while `disposable` was true; on a plain FakeInstance the cast
// would be undefined behaviour.
int DisposedOf(const Instance& i) { return static_cast<DisposableInstance&>(*i).disposed.load(); }
// The gauge is shared by the whole process and other tests leave instances in it, so tests compare
// against a value read at their start, not against zero.
double Gauge() { return ActiveInstancesGauge().Value(); }

base::SystemTime T(int seconds) { return base::SystemTime{} + std::chrono::seconds(seconds); }

// Each call builds fresh settings and configuration objects. Two calls with equal arguments
// therefore differ in their pointers but not in their contents, and a test that gets the same
// instance for both shows that the contents are compared.
PluginContext PC(int64_t org, base::SystemTime updated,
                 std::map<std::string, std::string> cfg = {}) {
  PluginContext pc;
  pc.org_id = org;
  pc.plugin_id = "norvale-stridewell-app";
  auto settings = std::make_shared<backend::AppInstanceSettings>();
  settings->updated = updated;
  settings->decrypted_secure_json_data = {{"accessToken", "secret"}};
  pc.app_instance_settings = settings;
  pc.norvale_config = std::make_shared<const config::NorvaleCfg>(std::move(cfg));
  return pc;
}

base::Context WithTenant(const std::string& tenant) {
  return base::Context::Background().WithValue(backend::TenantID{tenant});
}

TEST(AppInstanceProviderTest, Keys) {
  FakeFactory factory;
  auto provider = NewAppInstanceProvider(factory.Fn());
  PluginContext no_settings = PC(1, T(0));
  no_settings.app_instance_settings = nullptr;
  struct Case {
    const char* name;
    base::Context ctx;
    PluginContext pc;
    std::string want;  // empty: an error
  };
  // The empty tenant is the edge case here: it must give the same key as no tenant, without a
  // leading "#".
  const Case cases[] = {
      {"org", base::Context::Background(), PC(1, T(0)), "norvale-stridewell-app#1"},
      {"other org", base::Context::Background(), PC(42, T(0)), "norvale-stridewell-app#42"},
      {"tenant", WithTenant("stack-7"), PC(1, T(0)), "stack-7#norvale-stridewell-app#1"},
      {"empty tenant", WithTenant(""), PC(1, T(0)), "norvale-stridewell-app#1"},
      {"no settings", base::Context::Background(), no_settings, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> key = provider->GetKey(c.ctx, c.pc);
    if (c.want.empty()) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message(), "app instance settings cannot be nil");
      // Creation needs the settings as well, so it must refuse them when missing even if the
      // caller skipped GetKey.
      EXPECT_FALSE(provider->NewInstance(c.ctx, c.pc).ok());
    } else {
      ASSERT_TRUE(key.ok());
      EXPECT_EQ(*key, c.want);
    }
  }
}

// Checks the decision and its log lines together: a settings change and a configuration change
// each write their own line, and a call with both writes both.
TEST(AppInstanceProviderTest, ReplacementRuleAndItsLogLines) {
  FakeFactory factory;
  auto provider = NewAppInstanceProvider(factory.Fn());
  // The instance is null because the decision depends on the stored plugin context alone;
  // NeedsUpdate must not touch the instance.
  const CachedInstance cached{PC(1, T(100), {{"QZ_APP_URL", "http://h"}}), nullptr};
  PluginContext other_user = cached.plugin_context;
  other_user.user = std::make_shared<backend::User>(backend::User{"bob", "Bob", "", "Admin"});
  other_user.plugin_version = "9.9.9";
  struct Case {
    const char* name;
    PluginContext pc;
    bool want;
    int settings_lines;
    int config_lines;
    std::string diff;
  };
  // Two rows mark the edges of the rule. A key added with an empty value still counts as a
  // configuration change, and settings dated 99 replace those dated 100, so the times are tested
  // for being different, not for being newer.
  const Case cases[] = {
      {"same", PC(1, T(100), {{"QZ_APP_URL", "http://h"}}), false, 0, 0, ""},
      {"user and version do not count", other_user, false, 0, 0, ""},
      {"later settings", PC(1, T(101), {{"QZ_APP_URL", "http://h"}}), true, 1, 0, ""},
      {"added key", PC(1, T(100), {{"QZ_APP_URL", "http://h"}, {"QZ_NEW", ""}}), true, 0, 1,
       "\"diff\":[\"QZ_NEW\"]"},
      {"changed value and time", PC(1, T(99), {{"QZ_APP_URL", "http://other"}}), true, 1, 1,
       "\"diff\":[\"QZ_APP_URL\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // The tenant comes from this call's context, while `cached` records none; the key in the
    // expected lines is thus the one of the current call.
    EXPECT_EQ(provider->NeedsUpdate(WithTenant("t"), c.pc, cached), c.want);
    EXPECT_EQ(log.Count({"\"@level\":\"debug\"",
                         "\"@message\":\"App instance needs update: app settings changed\"",
                         "\"key\":\"t#norvale-stridewell-app#1\""}),
              c.settings_lines);
    EXPECT_EQ(log.Count({"\"@message\":\"App instance needs update: config changed\"",
                         "\"key\":\"t#norvale-stridewell-app#1\"", c.diff}),
              c.config_lines);
  }
}

TEST(AppInstanceProviderTest, NewInstanceLogsFirstAndPassesACopyOfTheSettings) {
  CapturedLog log;
  // Kept only to compare addresses after the call. The copy it points to may be gone by then, so
  // it must not be dereferenced.
  const backend::AppInstanceSettings* seen = nullptr;
  std::string token;
  // Starts at -1 so that a factory that never ran cannot be mistaken for one that ran before any
  // line was logged.
  int lines_before_factory = -1;
  auto provider = NewAppInstanceProvider(
      [&](const base::Context&, const backend::AppInstanceSettings& s) -> base::Result<Instance> {
        seen = &s;
        token = s.decrypted_secure_json_data.at("accessToken");
        // Counted inside the factory, which is what proves the order: the line must already be
        // there while the factory is still running.
        lines_before_factory = log.Count(
            {"\"@message\":\"App instance created\"", "\"key\":\"norvale-stridewell-app#3\""});
        return Instance(std::make_shared<FakeInstance>(1, 0));
      });
  PluginContext pc = PC(3, T(0));
  ASSERT_TRUE(provider->NewInstance(base::Context::Background(), pc).ok());
  EXPECT_EQ(lines_before_factory, 1);
  EXPECT_NE(seen, pc.app_instance_settings.get());
  EXPECT_EQ(token, "secret");
  // The settings' secrets are never logged.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

// Follows the gauge through a replacement. Three keys give +3; the replacement adds one while the
// old instance waits for its dispose, giving +4; the dispose brings it back to +3.
TEST(InstanceManagerTest, KeepsReplacesAndDisposesAfterTheDelay) {
  FakeFactory factory;
  // Time for the dispose timers moves only through AdvanceTime, so the five-second delay is tested
  // without sleeping. Each advance is followed by WaitIdle, so that work that has come due is
  // finished before the checks read its effects.
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto manager = NewInstanceManager(NewAppInstanceProvider(factory.Fn()), 5s, bg);
  const base::Context ctx = base::Context::Background();
  const double gauge0 = Gauge();

  Instance first = *manager->Get(ctx, PC(1, T(10)));
  EXPECT_EQ(*manager->Get(ctx, PC(1, T(10))), first);
  Instance org2 = *manager->Get(ctx, PC(2, T(10)));
  Instance tenant = *manager->Get(WithTenant("t1"), PC(1, T(10)));
  EXPECT_NE(org2, first);
  EXPECT_NE(tenant, first);
  EXPECT_NE(tenant, org2);
  EXPECT_EQ(Gauge(), gauge0 + 3);

  Instance second = *manager->Get(ctx, PC(1, T(11)));
  EXPECT_NE(second, first);
  EXPECT_EQ(*manager->Get(ctx, PC(1, T(11))), second);
  // Four creations: `first`, `org2`, `tenant` and `second`. The repeated calls with unchanged
  // settings added none.
  EXPECT_EQ(factory.calls.load(), 4);

  // The old instance may still be serving calls: it is disposed only after the delay.
  bg.AdvanceTime(4900ms);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(DisposedOf(first), 0);
  EXPECT_EQ(Gauge(), gauge0 + 4);
  // 4900 ms + 100 ms reaches the delay of 5 s exactly, which is enough for the dispose to run.
  bg.AdvanceTime(100ms);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(DisposedOf(first), 1);
  EXPECT_EQ(DisposedOf(second), 0);
  EXPECT_EQ(Gauge(), gauge0 + 3);

  // Without a Dispose operation the gauge goes down at once.
  factory.disposable = false;
  // This replaces the disposable `org2`, which stays counted while it waits: +3 becomes +4.
  // Creating `plain2` adds one and dropping `plain` takes one away at once, so the gauge stays at
  // +4.
  Instance plain = *manager->Get(ctx, PC(2, T(20)));
  Instance plain2 = *manager->Get(ctx, PC(2, T(21)));
  EXPECT_NE(plain, plain2);
  EXPECT_EQ(DisposedOf(org2), 0);  // org2 was disposable: its dispose waits for the delay
  EXPECT_EQ(Gauge(), gauge0 + 4);  // org2 counts until disposed; plain was dropped at once
  bg.AdvanceTime(5s);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(DisposedOf(org2), 1);
  EXPECT_EQ(Gauge(), gauge0 + 3);
}

// A failed replacement must neither be remembered nor bring the old instance back: each later call
// tries the factory again until it succeeds.
TEST(InstanceManagerTest, FactoryFailureIsReturnedAndRetriedWithoutASecondDispose) {
  FakeFactory factory;
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto manager = NewInstanceManager(NewAppInstanceProvider(factory.Fn()), 5s, bg);
  const base::Context ctx = base::Context::Background();
  Instance first = *manager->Get(ctx, PC(1, T(10)));

  factory.fail = true;
  for (int i = 0; i < 2; ++i) {
    base::Result<Instance> r = manager->Get(ctx, PC(1, T(11)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "factory failed");
  }
  EXPECT_FALSE(manager->Get(ctx, PC(1, T(11))).ok());
  factory.fail = false;
  Instance next = *manager->Get(ctx, PC(1, T(11)));
  EXPECT_NE(next, first);
  // Goes well past the delay, so that a dispose scheduled by any of the three failed attempts or
  // by the final success would have run and been counted.
  bg.AdvanceTime(1min);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(DisposedOf(first), 1);  // once, however many attempts failed

  // Fails while the key is being built, before any instance is looked for.
  base::Result<Instance> no_settings = manager->Get(ctx, PluginContext{});
  EXPECT_EQ(no_settings.error().Message(), "app instance settings cannot be nil");
}

// Many calls race on one key, first for its creation and then for its replacement: each
// produces exactly one new instance, which every racer gets.
template <class MakeManager>
void RaceOnOneKey(MakeManager make_manager) {
  FakeFactory factory;
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  std::shared_ptr<InstanceManager> manager = make_manager(factory, bg);
  constexpr int kThreads = 16;
  // Both rounds use the same manager and key. Round 0 finds nothing cached and creates; round 1
  // brings settings time T(1) against the cached T(0) and so forces a replacement.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each thread writes only its own slot, and the slots are read after the joins, so they need
    // no lock.
    std::vector<Instance> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds every thread back until all 16 have started, so that their first calls really
        // collide.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int n = 0; n < 20; ++n) {
          got[i] = *manager->Get(base::Context::Background(), PC(1, T(round)));
        }
      });
    }
    for (auto& t : threads) t.join();
    // The count runs on across rounds: 16 threads with 20 calls each make 320 lookups a round, yet
    // the total is 1 after the first round and 2 after the second.
    EXPECT_EQ(factory.calls.load(), round + 1);
    for (const Instance& g : got) EXPECT_EQ(IdOf(g), round + 1);
  }
  // Lets the pending dispose of the first round's instance run while the manager and the factory
  // still exist.
  bg.AdvanceTime(1h);
  ASSERT_TRUE(bg.WaitIdle(10s));
}

TEST(InstanceManagerTest, OneNewInstancePerReplacementUnderRaces) {
  RaceOnOneKey([](FakeFactory& f, base::BackgroundTasks& bg) {
    return NewInstanceManager(NewAppInstanceProvider(f.Fn()), 5s, bg);
  });
}

// Only the background time is manual here. Expiry follows the real clock, and with a lifetime of
// one hour no entry runs out during the race.
TEST(TTLInstanceManagerTest, OneNewInstancePerReplacementUnderRaces) {
  RaceOnOneKey([](FakeFactory& f, base::BackgroundTasks& bg) {
    return NewTTLInstanceManager(NewAppInstanceProvider(f.Fn()), {.background = &bg});
  });
}

// Two time sources are at work: `clock` decides whether an entry has expired, and `bg` decides
// when the sweep runs. Advancing one does not move the other.
TEST(TTLInstanceManagerTest, LifetimeFromLastUseAndDisposeOnEviction) {
  FakeFactory factory;
  base::FakeClock clock(T(1'000'000));
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto manager = NewTTLInstanceManager(NewAppInstanceProvider(factory.Fn()),
                                       {.clock = &clock, .background = &bg});
  const base::Context ctx = base::Context::Background();
  const double gauge0 = Gauge();
  CapturedLog log;

  Instance first = *manager->Get(ctx, PC(1, T(10)));
  clock.Advance(59min);
  EXPECT_EQ(*manager->Get(ctx, PC(1, T(10))), first);
  clock.Advance(59min);  // 118 minutes after creation, 59 after the last use
  EXPECT_EQ(*manager->Get(ctx, PC(1, T(10))), first);
  EXPECT_EQ(DisposedOf(first), 0);

  // Idle for more than an hour: the next call disposes it at once and creates a new one.
  clock.Advance(61min);
  Instance second = *manager->Get(ctx, PC(1, T(10)));
  EXPECT_NE(second, first);
  // The test's own pointer keeps `first` alive after eviction, so the count can still be read:
  // disposing an instance does not wait for its last user to let go.
  EXPECT_EQ(DisposedOf(first), 1);
  EXPECT_EQ(
      log.Count({"\"@message\":\"Evicted instance\"", "\"key\":\"norvale-stridewell-app#1\""}), 1);

  // A settings change disposes the replaced instance at once, without the standard delay.
  Instance third = *manager->Get(ctx, PC(1, T(11)));
  EXPECT_NE(third, second);
  EXPECT_EQ(DisposedOf(second), 1);
  // Two of the three instances are already disposed, so one is left. Under the standard manager
  // the replaced ones would still be counted during the delay.
  EXPECT_EQ(Gauge(), gauge0 + 1);

  // With no calls at all, the periodic sweep disposes an expired entry.
  clock.Advance(2h);
  // The clock moves first, so that the sweep, once started, finds the entry idle for two hours
  // against a lifetime of one. In the other order it could run while the entry still looked fresh.
  bg.AdvanceTime(2h);
  ASSERT_TRUE(bg.WaitIdle(10s));
  EXPECT_EQ(DisposedOf(third), 1);
  EXPECT_EQ(Gauge(), gauge0);
  // The sweep only removes; the three creations are the first use, the one after expiry and the
  // settings change.
  EXPECT_EQ(factory.calls.load(), 3);
}

TEST(InstanceManagerWrapperTest, ToggleSelectsASeparateTTLCacheCreatedOnce) {
  FakeFactory factory;
  auto provider = NewAppInstanceProvider(factory.Fn());
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  std::atomic<int> ttl_made{0};
  // Uses the overload that takes a maker function, which lets the test count how often the
  // time-to-live manager is made.
  auto wrapper = NewInstanceManagerWrapper(NewInstanceManager(provider, 5s, bg), [&] {
    ttl_made.fetch_add(1);
    return NewTTLInstanceManager(provider, {.background = &bg});
  });
  const base::Context ctx = base::Context::Background();
  const PluginContext plain = PC(1, T(10));
  // Same key and settings time as `plain`, only the configuration differs. The toggle stands
  // second in the comma-separated list, so it must be found among other names.
  const PluginContext ttl =
      PC(1, T(10), {{"QZ_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,ttlPluginInstanceManager"}});

  Instance standard = *wrapper->Get(ctx, plain);
  EXPECT_EQ(ttl_made.load(), 0);
  // Eight calls race for the first use of the time-to-live manager, the moment at which a second
  // one could be made by mistake.
  std::vector<std::thread> threads;
  std::vector<Instance> got(8);
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *wrapper->Get(ctx, ttl); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ttl_made.load(), 1);
  for (const Instance& g : got) {
    EXPECT_NE(g, standard);  // the standard cache's instance is unknown to the other cache
    EXPECT_EQ(g, got[0]);
  }
  // In one shared cache the differing configuration would have caused a replacement; getting the
  // old instance back shows that the toggled calls left the standard cache alone.
  EXPECT_EQ(*wrapper->Get(ctx, plain), standard);
  // One creation per cache, although both use the same key.
  EXPECT_EQ(factory.calls.load(), 2);
}

// Takes the dispatcher through its outcomes in order: forwarded, lookup failed, operation lacking,
// and failed with an error source. The organisation number changes between steps so that each
// starts with a key of its own.
TEST(DispatcherTest, ForwardsOrAnswersForTheInstance) {
  FakeFactory factory;
  factory.caps = backend::Handler::kCheckHealth;
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto dispatcher = NewDispatcher(NewInstanceManager(NewAppInstanceProvider(factory.Fn()), 5s, bg));
  const base::Context ctx = base::Context::Background();

  backend::CheckHealthRequest health{PC(1, T(0)), {}};
  base::Result<backend::CheckHealthResult> ok = dispatcher->CheckHealth(ctx, health);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, backend::HealthStatus::kOk);
  // The id in the message shows that the answer came from the instance itself and not from the
  // dispatcher.
  EXPECT_EQ(ok->message, "instance 1");

  // Getting the instance failed: CheckHealth reports it as a result, not as an error.
  backend::CheckHealthRequest bad_health{PluginContext{}, {}};
  base::Result<backend::CheckHealthResult> bad = dispatcher->CheckHealth(ctx, bad_health);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, backend::HealthStatus::kError);
  EXPECT_EQ(bad->message, "app instance settings cannot be nil");

  // Operations the instance lacks reach the lookup first (an instance exists for org 2
  // afterwards), then answer Unimplemented.
  auto sender = backend::CallResourceResponseSenderFunc(
      [](const backend::CallResourceResponse&) { return base::Error(); });
  struct NullPackets final : backend::PacketSender {
    base::Error Send(const std::string&) override { return {}; }
  } packets;
  backend::CallResourceRequest call{PC(2, T(0)), "/x", "GET", "/x", {}, ""};
  backend::QueryDataRequest query{PC(2, T(0)), {}, {{"A", "", ""}}};
  backend::StreamRequest stream{PC(2, T(0)), "p", "", {}};
  // All six use org 2, so the first creates the instance and the other five find it cached.
  std::vector<base::Error> unimplemented = {
      dispatcher->CallResource(ctx, call, sender),
      dispatcher->QueryData(ctx, query).error(),
      dispatcher->QueryChunkedData(ctx, query, packets),
      dispatcher->SubscribeStream(ctx, stream).error(),
      dispatcher->PublishStream(ctx, stream).error(),
      dispatcher->RunStream(ctx, stream, packets),
  };
  for (const base::Error& e : unimplemented) {
    EXPECT_EQ(backend::StatusCodeOf(e), backend::StatusCodeOf(backend::Unimplemented()));
    EXPECT_EQ(e.Message(), "unimplemented");
  }
  // One instance for org 1 and one for org 2. The request without settings failed before it
  // reached the factory.
  EXPECT_EQ(factory.calls.load(), 2);

  // A lookup failure with an error source is answered per query, keyed by the first query.
  factory.fail = true;
  // Org 3 has no cached instance yet, so the lookup must call the factory, which now fails.
  backend::QueryDataRequest failing{PC(3, T(0)), {}, {{"B", "", ""}, {"C", "", ""}}};
  base::Result<backend::QueryDataResponse> resp = dispatcher->QueryData(ctx, failing);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->responses.size(), 1u);
  EXPECT_EQ(resp->responses.at("B").error, "factory failed");
  EXPECT_EQ(resp->responses.at("B").error_source, "downstream");
  // Without a query there is no ref_id to answer under, so the same failure comes back as an
  // error.
  backend::QueryDataRequest no_queries{PC(3, T(0)), {}, {}};
  EXPECT_EQ(dispatcher->QueryData(ctx, no_queries).error().Message(), "factory failed");
  // A resource call has no per-query form, so the marked failure is returned as it is.
  EXPECT_EQ(dispatcher->CallResource(ctx, {PC(3, T(0)), "/", "GET", "/", {}, ""}, sender).Message(),
            "factory failed");
  bg.AdvanceTime(1h);
  ASSERT_TRUE(bg.WaitIdle(10s));
}

TEST(LockerTest, KeysLockIndependentlyAndUnknownKeysFailToRelease) {
  Locker locker;
  EXPECT_EQ(locker.Unlock("never").Message(), "lock for key 'never' not initialized");
  EXPECT_EQ(locker.RUnlock("never").Message(), "lock for key 'never' not initialized");

  // Held until after the join. If "b" or "c" had to wait for "a", the thread would never finish
  // and the test would hang instead of failing.
  locker.Lock("a");
  std::atomic<bool> other_key_done{false};
  std::thread t([&] {
    locker.Lock("b");  // not held up by "a"
    EXPECT_TRUE(locker.Unlock("b").ok());
    locker.RLock("c");
    locker.RLock("c");  // readers share
    EXPECT_TRUE(locker.RUnlock("c").ok());
    EXPECT_TRUE(locker.RUnlock("c").ok());
    other_key_done = true;
  });
  t.join();
  EXPECT_TRUE(other_key_done.load());
  EXPECT_TRUE(locker.Unlock("a").ok());

  FakeFactory factory;
  base::BackgroundTasks bg(base::BackgroundTasks::Options{.manual_time = true});
  auto manager = NewInstanceManager(NewAppInstanceProvider(factory.Fn()), 5s, bg);
  // The null pointer turns into an empty std::function, the case that Do must refuse.
  EXPECT_EQ(Do(*manager, base::Context::Background(), PC(1, T(0)), nullptr).Message(),
            "fn cannot be nil");
  // Ids start at 1, so a value still at 0 would mean that the callback did not run.
  int seen = 0;
  EXPECT_TRUE(Do(*manager, base::Context::Background(), PC(1, T(0)), [&](const Instance& i) {
                seen = IdOf(i);
              }).ok());
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace sdk::instancemgmt
