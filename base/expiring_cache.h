// File: expiring_cache.h
//
// `ExpiringCache<K, V>`: a thread-safe key-value store whose entries carry their own expiry.
// An expired entry is never returned; it is removed (and the eviction callback runs) by the
// next sweep. Sweeps run on a periodic background timer and also, on the next access, once a
// sweep interval has passed on the cache's clock, so entries end on time even when the timer
// is late and tests can move a `FakeClock` instead of waiting. The eviction callback runs
// outside the cache's lock, on deletion and on expiry, never on replacement by `Set`.
//
//   ExpiringCache<std::string, Token>::Options opts;
//   opts.default_ttl = std::chrono::minutes(10);
//   opts.sweep_interval = std::chrono::minutes(5);
//   opts.on_evict = [](const std::string& key, const Token& t) { ... };
//   ExpiringCache<std::string, Token> cache(opts);
//   cache.Set("k", token);                              // lives 10 minutes
//   cache.Set("k2", token, ExpiringCache<...>::kNever);  // lives until deleted
//   if (std::optional<Token> t = cache.Get("k")) { ... }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/background.h"
#include "base/clock.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ExpiringCache {
 public:
  using Duration = std::chrono::system_clock::duration;
  using EvictFn = std::function<void(const K& key, const V& value)>;
  // A lifetime that never ends.
  static constexpr Duration kNever = Duration::max();

  struct Options {
    Duration default_ttl = kNever;
    // Zero: no sweeping; expired entries are then removed only by Delete/DeleteExpired.
    Duration sweep_interval = Duration::zero();
    const Clock* clock = &Clock::Real();
    EvictFn on_evict;
    // Runs the periodic sweep; null: the process-wide facility.
    BackgroundTasks* background = nullptr;
  };

  explicit ExpiringCache(Options options) : state_(std::make_shared<State>(std::move(options))) {
    state_->last_sweep = state_->opts.clock->Now();
    if (state_->opts.sweep_interval > Duration::zero()) {
      background_ = state_->opts.background ? state_->opts.background : &DefaultBackgroundTasks();
      std::weak_ptr<State> weak = state_;
      sweep_timer_ =
          background_->Every("expiring cache sweep", state_->opts.sweep_interval, [weak] {
            if (auto s = weak.lock()) s->Sweep();
          });
    }
  }
  ~ExpiringCache() {
    if (background_) background_->Cancel(sweep_timer_);
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The live value under `key`.
  std::optional<V> Get(const K& key) const {
    state_->MaybeSweep();
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->items.find(key);
    if (it == state_->items.end() || state_->Expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  // Stores `value` for the default lifetime, replacing any entry under `key`.
  void Set(const K& key, V value) { Set(key, std::move(value), state_->opts.default_ttl); }
  void Set(const K& key, V value, Duration ttl) {
    state_->MaybeSweep();
    std::lock_guard<std::mutex> g(state_->mu);
    state_->items.insert_or_assign(key, Item{std::move(value), state_->ExpiryFrom(ttl)});
  }

  // Extends a live entry to `ttl` from now; false when there is none (absent or expired).
  bool Touch(const K& key) { return Touch(key, state_->opts.default_ttl); }
  bool Touch(const K& key, Duration ttl) {
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->items.find(key);
    if (it == state_->items.end() || state_->Expired(it->second)) return false;
    it->second.expires = state_->ExpiryFrom(ttl);
    return true;
  }

  // Removes the entry under `key`, expired or not; the eviction callback runs for it.
  void Delete(const K& key) {
    std::optional<std::pair<K, V>> evicted;
    {
      std::lock_guard<std::mutex> g(state_->mu);
      auto it = state_->items.find(key);
      if (it == state_->items.end()) return;
      evicted.emplace(it->first, std::move(it->second.value));
      state_->items.erase(it);
    }
    if (state_->opts.on_evict) state_->opts.on_evict(evicted->first, evicted->second);
  }

  // Removes every expired entry now; returns how many.
  size_t DeleteExpired() { return state_->Sweep(); }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->items.size();
  }

 private:
  struct Item {
    V value;
    std::optional<SystemTime> expires;  // none: never
  };

  struct State {
    explicit State(Options o) : opts(std::move(o)) {}

    bool Expired(const Item& item) const {
      return item.expires && opts.clock->Now() > *item.expires;
    }
    std::optional<SystemTime> ExpiryFrom(Duration ttl) const {
      if (ttl == kNever) return std::nullopt;
      return opts.clock->Now() + ttl;
    }
    // Sweeps when a sweep interval has passed on the clock since the last one.
    void MaybeSweep() {
      if (opts.sweep_interval <= Duration::zero()) return;
      {
        std::lock_guard<std::mutex> g(mu);
        if (opts.clock->Now() - last_sweep < opts.sweep_interval) return;
      }
      Sweep();
    }
    size_t Sweep() {
      std::vector<std::pair<K, V>> evicted;
      {
        std::lock_guard<std::mutex> g(mu);
        last_sweep = opts.clock->Now();
        for (auto it = items.begin(); it != items.end();) {
          if (Expired(it->second)) {
            evicted.emplace_back(it->first, std::move(it->second.value));
            it = items.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (opts.on_evict) {
        for (const auto& [k, v] : evicted) opts.on_evict(k, v);
      }
      return evicted.size();
    }

    const Options opts;
    mutable std::mutex mu;
    std::unordered_map<K, Item, Hash, Eq> items;  // guarded by mu
    SystemTime last_sweep;                        // guarded by mu
  };

  std::shared_ptr<State> state_;
  BackgroundTasks* background_ = nullptr;
  TimerId sweep_timer_ = 0;
};

}  // namespace base
