// Process-wide set-up of the mutex library under gRPC, so that no code outside the frame calls
// that library directly.
#pragma once

namespace sdk::grpcplugin {

// Turns off the mutex library's deadlock detection. Debian builds that library without NDEBUG,
// which leaves the lock-order graph on for every lock gRPC takes (about a fifth of a call's CPU
// time); it is a debugging aid, so serving runs without it. Call it first in main, before any
// lock is taken.
void DisableMutexDeadlockDetection();

}  // namespace sdk::grpcplugin
