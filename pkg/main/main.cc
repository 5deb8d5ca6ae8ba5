// The backend executable of the plugin, started by the host.
#include <absl/synchronization/mutex.h>

#include "pkg/main/entry.h"
#include "sdk/backend/grpcplugin/signals.h"

int main(int argc, char** argv) {
  // Debian builds its mutex library without NDEBUG, which leaves the lock-order graph of
  // deadlock detection on for every lock gRPC takes (about a fifth of a call's CPU time); it is
  // a debugging aid, so serving runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Before any thread starts, so that stop signals reach only the framework's signal thread.
  sdk::grpcplugin::BlockStopSignals();
  return pkgmain::Run(argc, argv);
}
