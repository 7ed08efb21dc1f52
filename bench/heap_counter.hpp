// Counts the heap bytes a benchmark program has in use, and their peak:
// every allocation of the program goes through the operators below. Include
// it in exactly one file of a program (each benchmark is one).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarvik::bench {

inline std::atomic<std::size_t> g_in_use{0};
inline std::atomic<std::size_t> g_peak{0};

inline void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void counted_free(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace tarvik::bench

void* operator new(std::size_t size) { return tarvik::bench::counted_alloc(size); }
void* operator new[](std::size_t size) { return tarvik::bench::counted_alloc(size); }
void operator delete(void* p) noexcept { tarvik::bench::counted_free(p); }
void operator delete[](void* p) noexcept { tarvik::bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tarvik::bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tarvik::bench::counted_free(p); }
