/*
 * Guards a flag with a mutex and signals its change through a condition variable. Waiters test the
 * flag itself, so an earlier notification isn't missed and a spurious wakeup ends nothing.
 */
#include "base/notification.h"

namespace base {

void Notification::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notified_;
}

void Notification::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
}

bool Notification::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns the flag as it stands at the end, even after a timeout.
  return cv_.wait_for(lock, timeout, [this] { return notified_; });
}

}  // namespace base
