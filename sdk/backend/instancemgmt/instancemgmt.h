// Keeps one app instance per instance key: created on first use, replaced when the app
// settings time or the host configuration changes, the old one disposed later. The
// dispatcher finds the instance for each call and forwards the operation to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/records.h"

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

// The app's provider around its factory.
std::shared_ptr<InstanceProvider> NewAppInstanceProvider(InstanceFactory factory);

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual base::Result<Instance> Get(const base::Context& ctx,
                                     const backend::PluginContext& pc) = 0;
};

// The standard manager (per-key reader-writer locks, delayed dispose).
std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay);
// The time-to-live manager (1 hour from last use, dispose at once on eviction).
std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider);
// Chooses per call between `standard` and a time-to-live manager created on first need, by the
// "ttlPluginInstanceManager" toggle of the call's host configuration.
std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(
    std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard);

// The handler that the serve options register for every instance operation.
std::shared_ptr<backend::Handler> NewDispatcher(std::shared_ptr<InstanceManager> manager);

}  // namespace sdk::instancemgmt
