#include <fmt/format.h>

#include "sdk/backend/instancemgmt/instancemgmt.h"

namespace sdk::instancemgmt {

std::shared_ptr<std::shared_mutex> Locker::LockOf(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  std::shared_ptr<std::shared_mutex>& lock = locks_[key];
  if (!lock) lock = std::make_shared<std::shared_mutex>();
  return lock;
}

std::shared_ptr<std::shared_mutex> Locker::Existing(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = locks_.find(key);
  return it == locks_.end() ? nullptr : it->second;
}

// The key's mutex is taken after mu_ is released, so waiting for one key never holds up the
// table, and locks are never removed, so the mutex outlives every holder.
void Locker::Lock(const std::string& key) { LockOf(key)->lock(); }

void Locker::RLock(const std::string& key) { LockOf(key)->lock_shared(); }

base::Error Locker::Unlock(const std::string& key) {
  auto lock = Existing(key);
  if (!lock) {
    return base::Error::New(base::Code::kInternal,
                            fmt::format("lock for key '{}' not initialized", key));
  }
  lock->unlock();
  return {};
}

base::Error Locker::RUnlock(const std::string& key) {
  auto lock = Existing(key);
  if (!lock) {
    return base::Error::New(base::Code::kInternal,
                            fmt::format("lock for key '{}' not initialized", key));
  }
  lock->unlock_shared();
  return {};
}

}  // namespace sdk::instancemgmt
