/*
 * Replaces the global operator new and delete with versions over malloc and free that tally calls
 * and requested bytes in two process-wide atomics. An AllocReport keeps the snapshot taken at its
 * construction, and its destructor divides the growth since then by the iteration count. Frees are
 * not subtracted, so the figures are gross allocation and not heap in use.
 */
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};

void* Allocate(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which the check below would take for exhausted memory, so a
  // zero-size request asks for one byte. It still counts as one call and 0 bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // Rounding up example: n = 100 with a = 64 gives (100 + 63) / 64 * 64 = 128 allocated, while
  // g_bytes grew by 100.
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = std::aligned_alloc(a, ((n == 0 ? 1 : n) + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

AllocCounts AllocSnapshot() {
  return {g_allocs.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

AllocReport::~AllocReport() {
  // Read before the counters are set, since inserting into that map allocates too.
  const AllocCounts end = AllocSnapshot();
  const auto iterations = static_cast<double>(state_.iterations());
  if (iterations <= 0) return;
  state_.counters["allocs/iter"] = static_cast<double>(end.allocs - start_.allocs) / iterations;
  state_.counters["bytes/iter"] = static_cast<double>(end.bytes - start_.bytes) / iterations;
}

}  // namespace bench

void* operator new(std::size_t n) { return bench::Allocate(n); }
void* operator new[](std::size_t n) { return bench::Allocate(n); }
// Allocate throws on failure, and an exception leaving a noexcept function would terminate the
// process, so it becomes null here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return bench::AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return bench::AllocateAligned(n, a); }
// Memory from malloc and from aligned_alloc both goes back through free, so every delete form can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
