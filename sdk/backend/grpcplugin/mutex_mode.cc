/*
 * Makes Abseil ignore lock-order cycles in the whole process, through one global setting.
 */
#include "sdk/backend/grpcplugin/mutex_mode.h"

#include <absl/synchronization/mutex.h>

namespace sdk::grpcplugin {

void DisableMutexDeadlockDetection() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace sdk::grpcplugin
