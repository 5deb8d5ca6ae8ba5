// The backend executable of the plugin, started by the host.
#include "pkg/main/entry.h"
#include "sdk/backend/grpcplugin/mutex_mode.h"
#include "sdk/backend/grpcplugin/signals.h"

int main(int argc, char** argv) {
  // Without the mutex library's lock-order graph, a debugging aid that costs about a fifth of a
  // call's CPU time.
  sdk::grpcplugin::DisableMutexDeadlockDetection();
  // Before any thread starts, so that stop signals reach only the framework's signal thread.
  sdk::grpcplugin::BlockStopSignals();
  return pkgmain::Run(argc, argv);
}
