// Keeps one app instance per instance key: created on first use, replaced when the app
// settings time or the host configuration changes, the old one disposed later. The
// dispatcher finds the instance for each call and forwards the operation to it.
//
//   auto provider = NewAppInstanceProvider(NewApp);
//   auto standard = NewInstanceManager(provider, kDisposeDelay);
//   auto dispatcher = NewDispatcher(NewInstanceManagerWrapper(provider, standard));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/records.h"

namespace prometheus {
class Gauge;
}  // namespace prometheus

namespace sdk::instancemgmt {

// An app instance. It may also implement `Disposable`.
using Instance = std::shared_ptr<backend::Handler>;

class Disposable {
 public:
  virtual ~Disposable() = default;
  virtual void Dispose() = 0;
};

// The app factory: never called concurrently for one key.
using InstanceFactory = std::function<base::Result<Instance>(
    const base::Context& ctx, const backend::AppInstanceSettings& settings)>;

struct CachedInstance {
  backend::PluginContext plugin_context;
  Instance instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual base::Result<std::string> GetKey(const base::Context& ctx,
                                           const backend::PluginContext& pc) const = 0;
  virtual bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc,
                           const CachedInstance& cached) const = 0;
  virtual base::Result<Instance> NewInstance(const base::Context& ctx,
                                             const backend::PluginContext& pc) const = 0;
};

// The app's provider around its factory. Keys are "<plugin ID>#<org ID>", prefixed with
// "<tenant>#" when the call's context carries a tenant; a call without app settings fails with
// "app instance settings cannot be nil". An instance is replaced when the settings' update
// time or the host configuration differs from the ones it was created with.
std::shared_ptr<InstanceProvider> NewAppInstanceProvider(InstanceFactory factory);

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual base::Result<Instance> Get(const base::Context& ctx,
                                     const backend::PluginContext& pc) = 0;
};

// Gets the instance for `pc` and calls `fn` with it; an empty `fn` fails with
// "fn cannot be nil".
base::Error Do(InstanceManager& manager, const base::Context& ctx, const backend::PluginContext& pc,
               const std::function<void(Instance)>& fn);

// The dispose delay of replaced instances under the standard manager.
inline constexpr std::chrono::seconds kDisposeDelay{5};

// The standard manager (per-key reader-writer locks, delayed dispose). Dispose timers run on
// `background` (the process-wide facility by default).
std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay);
std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay,
                                                    base::BackgroundTasks& background);

struct TTLOptions {
  // Lifetime of an entry from its last use.
  std::chrono::system_clock::duration ttl = std::chrono::hours(1);
  // Expired entries are disposed at the latest one interval after they expired.
  std::chrono::system_clock::duration sweep_interval = std::chrono::hours(2);
  const base::Clock* clock = &base::Clock::Real();
  // Runs the periodic sweep; null: the process-wide facility.
  base::BackgroundTasks* background = nullptr;
};

// The time-to-live manager (1 hour from last use, dispose at once on eviction).
std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider);
std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                       TTLOptions options);

// The host feature toggle that selects the time-to-live manager.
inline constexpr std::string_view kTTLInstanceManagerToggle = "ttlPluginInstanceManager";

// Chooses per call between `standard` and a time-to-live manager created on first need, by the
// "ttlPluginInstanceManager" toggle of the call's host configuration.
std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(
    std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard);
// The same, with the time-to-live manager made by `make_ttl` (called at most once).
std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(
    std::shared_ptr<InstanceManager> standard,
    std::function<std::shared_ptr<InstanceManager>()> make_ttl);

// The handler that the serve options register for every instance operation.
std::shared_ptr<backend::Handler> NewDispatcher(std::shared_ptr<InstanceManager> manager);

// Per-key reader-writer locks. A key's lock is made on first use and kept for the life of the
// locker; calls for different keys never wait for each other.
class Locker {
 public:
  void Lock(const std::string& key);
  void RLock(const std::string& key);
  // Releasing a key that was never locked fails with "lock for key '<key>' not initialized".
  base::Error Unlock(const std::string& key);
  base::Error RUnlock(const std::string& key);

 private:
  std::shared_ptr<std::shared_mutex> LockOf(const std::string& key);
  std::shared_ptr<std::shared_mutex> Existing(const std::string& key);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::shared_mutex>> locks_;  // guarded by mu_
};

// "plugins_active_instances" in the process-wide registry: raised when an instance is created,
// lowered when one is disposed or dropped.
prometheus::Gauge& ActiveInstancesGauge();

}  // namespace sdk::instancemgmt
