// A one-shot signal between threads: notified once, after which every wait returns at once.
//
//   base::Notification stop;
//   std::thread t([&] { stop.Wait(); });
//   stop.Notify();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class Notification {
 public:
  // Wakes every waiter, now and later. Notifying again changes nothing.
  void Notify();
  bool HasBeenNotified() const;
  void Wait() const;
  // Whether the notification came within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // waits on mu_
  bool notified_ = false;               // guarded by mu_
};

}  // namespace base
