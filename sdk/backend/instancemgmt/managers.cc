// The standard and time-to-live instance managers, the wrapper that chooses between them, and
// the active-instances gauge.
#include <prometheus/gauge.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/expiring_cache.h"
#include "base/metrics.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"
#include "sdk/config/config.h"

namespace sdk::instancemgmt {
namespace {

// Holds a key's lock of a `Locker` for one scope; `key` must outlive it.
class KeyLock {
 public:
  enum Mode { kShared, kExclusive };
  // Blocks until the lock is held; a key seen for the first time gets its mutex here.
  KeyLock(Locker& locker, const std::string& key, Mode mode)
      : locker_(locker), key_(key), mode_(mode) {
    if (mode_ == kShared) {
      locker_.RLock(key_);
    } else {
      locker_.Lock(key_);
    }
  }
  ~KeyLock() {
    // The key was locked above, so releasing it cannot fail.
    (void)(mode_ == kShared ? locker_.RUnlock(key_) : locker_.Unlock(key_));
  }
  // A copy would release the same lock a second time.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  Locker& locker_;
  const std::string& key_;
  Mode mode_;
};

// Disposes `instance` (when it can be disposed) and lowers the gauge, even if Dispose throws.
void DisposeNow(const Instance& instance) {
  // Declared before the cast, so its destructor runs after Dispose, on normal return and on
  // unwinding. It also runs for an instance that is not Disposable, so each call lowers the gauge
  // by exactly one.
  struct LowerGauge {
    ~LowerGauge() { ActiveInstancesGauge().Decrement(); }
  } lower;
  if (auto* d = dynamic_cast<Disposable*>(instance.get())) d->Dispose();
}

// Two levels of locking: the key's lock covers the decision to reuse or replace and the factory
// call, while mu_ covers single map operations. A slow factory therefore holds up only calls for
// its own key. The factory must not ask this manager for the same key, since the exclusive lock is
// not recursive.
class StandardManager final : public InstanceManager {
 public:
  StandardManager(std::shared_ptr<InstanceProvider> provider, std::chrono::nanoseconds delay,
                  base::BackgroundTasks& background)
      : provider_(std::move(provider)), dispose_delay_(delay), background_(background) {}

  // Checks under the shared lock first, then again under the exclusive one. If two calls bring
  // changed settings at once, both find the entry outdated; the first to get the exclusive lock
  // replaces it, and the second finds the new entry and returns it without calling the factory.
  base::Result<Instance> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    {
      // The inner scope releases the shared lock before the exclusive one is requested. A
      // shared_mutex cannot be upgraded, so keeping it would make this call wait for itself.
      KeyLock read(locker_, key, KeyLock::kShared);
      std::shared_ptr<const CachedInstance> cached = Lookup(key);
      if (cached && !provider_->NeedsUpdate(ctx, pc, *cached)) return cached->instance;
    }
    KeyLock write(locker_, key, KeyLock::kExclusive);
    std::shared_ptr<const CachedInstance> cached = Lookup(key);
    if (cached) {
      // Another call may have replaced it while this one waited for the lock.
      if (!provider_->NeedsUpdate(ctx, pc, *cached)) return cached->instance;
      // Dropped from the cache at once, so that a failing factory cannot retire it twice.
      Erase(key);
      Retire(cached->instance);
    }
    // On failure the error goes to the caller, nothing is stored and the gauge is not raised; the
    // next call for the key finds no entry and tries the factory again.
    ASSIGN_OR_RETURN(Instance instance, provider_->NewInstance(ctx, pc));
    // The plugin context is kept beside the instance because NeedsUpdate compares later calls with
    // the one it was created from.
    Store(key, std::make_shared<const CachedInstance>(CachedInstance{pc, instance}));
    ActiveInstancesGauge().Increment();
    return instance;
  }

 private:
  // Entries are immutable and shared, so a lookup copies no plugin context.
  std::shared_ptr<const CachedInstance> Lookup(const std::string& key) {
    // Needed even though the caller holds the key's lock: calls for other keys may be changing the
    // same map. The returned pointer keeps the entry alive after mu_ is released, even if it is
    // erased.
    std::lock_guard<std::mutex> g(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    return it->second;
  }
  void Store(const std::string& key, std::shared_ptr<const CachedInstance> ci) {
    std::lock_guard<std::mutex> g(mu_);
    cache_.insert_or_assign(key, std::move(ci));
  }
  void Erase(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    cache_.erase(key);
  }

  // A replaced instance may still serve calls that started before the replacement, so it is
  // disposed only after the delay.
  void Retire(Instance old) {
    // With nothing to dispose there is no reason to wait, so it stops counting as active at once;
    // the object itself lives until the last call using it lets go.
    if (dynamic_cast<Disposable*>(old.get()) == nullptr) {
      ActiveInstancesGauge().Decrement();
      return;
    }
    // The task owns a reference, so the instance exists at least until the timer runs. The gauge
    // falls only then: with a delay of 5 seconds, a replaced instance and its successor both count
    // as active for that time.
    background_.After("dispose plugin instance", dispose_delay_,
                      [old = std::move(old)] { DisposeNow(old); });
  }

  const std::shared_ptr<InstanceProvider> provider_;
  const std::chrono::nanoseconds dispose_delay_;
  // Held by reference, so it must outlive the manager.
  base::BackgroundTasks& background_;
  Locker locker_;
  std::mutex mu_;
  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<const CachedInstance>> cache_;
};

// Follows the same check, lock, check again pattern as the standard manager, but the first check
// takes no key lock because the cache does its own locking. Disposal and lowering the gauge belong
// to the eviction callback, so Get only ever raises the gauge.
class TTLManager final : public InstanceManager {
 public:
  TTLManager(std::shared_ptr<InstanceProvider> provider, const TTLOptions& opts)
      : provider_(std::move(provider)),
        cache_({.default_ttl = opts.ttl,
                .sweep_interval = opts.sweep_interval,
                .clock = opts.clock,
                .on_evict =
                    [](const std::string& key, const CachedInstance& ci) {
                      DisposeNow(ci.instance);
                      log::DefaultLogger().Debug("Evicted instance", "key", key);
                    },
                .background = opts.background}) {}

  base::Result<Instance> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    // The cache hands back its own copy of the entry, whose shared pointer keeps the instance
    // object alive even if the entry is evicted meanwhile.
    if (std::optional<CachedInstance> cached = cache_.Get(key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *cached)) {
        cache_.Touch(key);  // each use gives the entry its full lifetime again
        return cached->instance;
      }
    }
    KeyLock write(locker_, key, KeyLock::kExclusive);
    // While this call waited for the lock, another may have created or replaced the entry; without
    // this second look each waiting call would build an instance of its own.
    if (std::optional<CachedInstance> cached = cache_.Get(key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *cached)) {
        cache_.Touch(key);
        return cached->instance;
      }
    }
    // Disposes a replaced or expired entry at once.
    cache_.Delete(key);
    // The old entry is already gone, so a failing factory leaves the key empty and the next call
    // starts afresh.
    ASSIGN_OR_RETURN(Instance instance, provider_->NewInstance(ctx, pc));
    cache_.Set(key, CachedInstance{pc, instance});
    ActiveInstancesGauge().Increment();
    return instance;
  }

 private:
  const std::shared_ptr<InstanceProvider> provider_;
  Locker locker_;
  base::ExpiringCache<std::string, CachedInstance> cache_;  // locks itself
};

class Wrapper final : public InstanceManager {
 public:
  Wrapper(std::shared_ptr<InstanceManager> standard,
          std::function<std::shared_ptr<InstanceManager>()> make_ttl)
      : standard_(std::move(standard)), make_ttl_(std::move(make_ttl)) {}

  base::Result<Instance> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    // A call without a host configuration goes to the standard manager.
    if (pc.norvale_config &&
        pc.norvale_config->FeatureToggles().IsEnabled(kTTLInstanceManagerToggle)) {
      // Concurrent first calls wait here until ttl_ is written, which is why it can be read below
      // without a lock.
      std::call_once(ttl_once_, [this] { ttl_ = make_ttl_(); });
      return ttl_->Get(ctx, pc);
    }
    return standard_->Get(ctx, pc);
  }

 private:
  const std::shared_ptr<InstanceManager> standard_;
  const std::function<std::shared_ptr<InstanceManager>()> make_ttl_;
  std::once_flag ttl_once_;
  std::shared_ptr<InstanceManager> ttl_;  // written once under ttl_once_
};

}  // namespace

prometheus::Gauge& ActiveInstancesGauge() {
  // Registered once, on the first call; the initialization of a function-local static is
  // thread-safe, so concurrent first calls get the same gauge.
  static prometheus::Gauge& gauge = prometheus::BuildGauge()
                                        .Name("plugins_active_instances")
                                        .Help("The number of active plugin instances")
                                        .Register(base::metrics::Registry())
                                        .Add({});
  return gauge;
}

// The empty `fn` is refused before Get, so it never causes an instance to be created. When Get
// fails, its error is returned and `fn` does not run. `fn` receives a shared pointer of its own,
// so the object outlives a replacement during the call.
base::Error Do(InstanceManager& manager, const base::Context& ctx, const backend::PluginContext& pc,
               const std::function<void(Instance)>& fn) {
  if (!fn) return base::Error::New(base::Code::kInvalidArgument, "fn cannot be nil");
  ASSIGN_OR_RETURN(Instance instance, manager.Get(ctx, pc));
  fn(std::move(instance));
  return {};
}

std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay) {
  return NewInstanceManager(std::move(provider), dispose_delay, base::DefaultBackgroundTasks());
}

std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay,
                                                    base::BackgroundTasks& background) {
  return std::make_shared<StandardManager>(std::move(provider), dispose_delay, background);
}

std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider) {
  return NewTTLInstanceManager(std::move(provider), TTLOptions{});
}

std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                       TTLOptions options) {
  return std::make_shared<TTLManager>(std::move(provider), options);
}

std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(
    std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard) {
  // The lambda shares ownership of the provider, since the time-to-live manager may be created
  // long after this function returns, or not at all if no call enables the toggle.
  return NewInstanceManagerWrapper(std::move(standard), [provider = std::move(provider)] {
    return NewTTLInstanceManager(provider);
  });
}

std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(
    std::shared_ptr<InstanceManager> standard,
    std::function<std::shared_ptr<InstanceManager>()> make_ttl) {
  return std::make_shared<Wrapper>(std::move(standard), std::move(make_ttl));
}

}  // namespace sdk::instancemgmt
