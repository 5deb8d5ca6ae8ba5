/*
 * Takes SIGINT and SIGTERM with sigwait on one detached thread, which passes them to the current
 * handler or, without one, ends the process through the default action. Handlers are swapped under
 * a mutex, and the thread starts once, after the first handler is stored.
 */
#include "sdk/backend/grpcplugin/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <thread>

namespace sdk::grpcplugin {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct SignalState {
  std::mutex mu;
  std::shared_ptr<const std::function<void(int)>> handler;  // guarded by mu
};

// Never destroyed: the signal thread may still wait on it while the process exits.
SignalState& State() {
  static SignalState* state = new SignalState();
  return *state;
}

void SignalLoop() {
  const sigset_t set = StopSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Copied under the lock but called outside it, so a handler may install another one, and a
    // replaced handler stays alive until its running call returns.
    std::shared_ptr<const std::function<void(int)>> handler;
    {
      std::lock_guard<std::mutex> lock(State().mu);
      handler = State().handler;
    }
    // An empty function is stored behind a non-null pointer, hence both tests.
    if (handler && *handler) {
      (*handler)(sig);
    } else {
      RaiseWithDefaultAction(sig);
    }
  }
}

}  // namespace

void RaiseWithDefaultAction(int sig) {
  // Reset before unblocking, because a pending signal is delivered as soon as the mask allows it.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetStopSignalHandler(std::function<void(int)> handler) {
  {
    std::lock_guard<std::mutex> lock(State().mu);
    State().handler = std::make_shared<const std::function<void(int)>>(std::move(handler));
  }
  static std::once_flag started;
  std::call_once(started, [] {
    // The loop thread must not take the signals itself before sigwait.
    BlockStopSignals();
    std::thread(SignalLoop).detach();
  });
}

}  // namespace sdk::grpcplugin
