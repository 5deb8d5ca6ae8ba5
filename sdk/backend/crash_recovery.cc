/*
 * Builds the error and the log entry that stand for an exception escaping a handler. ReportPanic
 * captures the stack through CurrentStackText, which passes each symbolized frame to
 * DemangleFrame.
 */
#include "sdk/backend/crash_recovery.h"

#include <execinfo.h>
#include <grpcpp/support/status_code_enum.h>

#include <cstdlib>
#include <memory>

#include "sdk/backend/status.h"

namespace sdk::backend {

namespace {

// "binary(_ZN3foo3barEv+0x1c) [0x4011d6]" -> "binary(foo::bar()+0x1c) [0x4011d6]"; frames that
// do not have that shape stay as they are.
std::string DemangleFrame(std::string_view frame) {
  const size_t open = frame.find('(');
  // Searching from the parenthesis skips a plus in the path: in "a+b(_Z1fv+0x4)" open is 3 and
  // plus is 9, so the name is "_Z1fv". An empty name, "(+0x4)", leaves the frame unchanged.
  const size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return std::string(frame);
  std::string out(frame.substr(0, open + 1));
  out += name.get();
  out += frame.substr(plus);
  return out;
}

}  // namespace

std::string CurrentStackText() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The strings live inside the one block that backtrace_symbols allocates, so only the outer
  // pointer is freed. If it is null, the raw addresses are written instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += DemangleFrame(symbols.get()[i]);
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

base::Error ReportPanic(const log::Logger& logger, std::string_view what) {
  logger.Error("panic triggered", "error", what, "stack", CurrentStackText());
  return StatusError(grpc::StatusCode::UNKNOWN, fmt::format("panic triggered: {}", what));
}

}  // namespace sdk::backend
