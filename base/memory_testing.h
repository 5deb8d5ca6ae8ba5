// Test support for bounded-memory checks: how much memory the process holds, read before and
// after the work under test.
//
//   const size_t before = LiveHeapBytes();
//   DecodeBigPage();
//   EXPECT_LT(LiveHeapBytes(), before + (1 << 20));
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRIDEWELL_SANITIZER_ALLOCATOR 1
// The sanitizer runtimes' allocator statistics (GCC ships no header that declares them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace base::testing {

// Resident pages of the process (/proc/self/statm), in bytes.
inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes of heap blocks allocated and not yet freed, in every thread: what code keeps, whatever
// the allocator does with freed memory (glibc may keep it resident in a thread's arena, the
// sanitizers' quarantine keeps it for a while).
inline size_t LiveHeapBytes() {
#if defined(STRIDEWELL_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Resident memory, except under AddressSanitizer, whose quarantine keeps freed blocks resident
// for a while: there, the live heap.
inline size_t HeldBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return LiveHeapBytes();
#else
  return ResidentBytes();
#endif
}

}  // namespace base::testing
