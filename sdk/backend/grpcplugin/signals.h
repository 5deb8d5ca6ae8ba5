// Process-wide handling of SIGINT and SIGTERM on one dedicated thread, so that the serving modes
// can decide what a stop signal means (ignored while serving the host, the end of a standalone
// server) without handlers that run on arbitrary threads.
#pragma once

#include <functional>

namespace sdk::grpcplugin {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask,
// so the signals reach only the dedicated thread. Call it first in main, before any thread
// starts: a thread started earlier would take the signal's default action.
void BlockStopSignals();

// Runs `handler(signal)` on the signal thread for every SIGINT and SIGTERM from now on, until it
// is replaced. An empty handler restores the default action: the signal ends the process. The
// signal thread is started on the first call.
void SetStopSignalHandler(std::function<void(int)> handler);

// Ends the process through `sig`'s default action (from the signal thread, where the signal is
// blocked, it is unblocked first).
void RaiseWithDefaultAction(int sig);

}  // namespace sdk::grpcplugin
