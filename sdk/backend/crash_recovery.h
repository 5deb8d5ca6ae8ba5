// Crash recovery at the gRPC boundary: an exception thrown by a handler is this program's
// unexpected failure. It is logged with the call stack and answered with status Unknown, and
// the server keeps serving.
//
//   base::Error err = RecoverPanic(logger, [&] { return handler.CallResource(ctx, req, sender); });
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "sdk/backend/log/log.h"

namespace sdk::backend {

// The current thread's call stack as text, one frame a line.
std::string CurrentStackText();

// Logs "panic triggered" at Error with the fields "error" (`what`) and "stack", and returns
// the gRPC status error Unknown "panic triggered: <what>".
base::Error ReportPanic(const log::Logger& logger, std::string_view what);

// Runs `f` (returning base::Error or base::Result<T>); an exception it throws becomes
// ReportPanic's error instead.
template <class F>
std::invoke_result_t<F&> RecoverPanic(const log::Logger& logger, F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (const std::exception& e) {
    return ReportPanic(logger, e.what());
  } catch (...) {
    return ReportPanic(logger, "unknown exception");
  }
}

}  // namespace sdk::backend
