#include "support/alloc_counter.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> gAllocations{0};

constexpr int kTraceDepth = 24;
struct Trace {
  void* frames[kTraceDepth];
  int depth;
};
std::atomic<bool> gTracing{false};
Trace* gTraces = nullptr;  // malloc'd: taking it must not count or recurse
std::uint32_t gTraceLimit = 0;
std::atomic<std::uint32_t> gTraceNext{0};
std::atomic<std::uint64_t> gTraceMissed{0};
thread_local bool tInTrace = false;

void noteTrace() {
  if (tInTrace) return;
  tInTrace = true;
  const std::uint32_t i = gTraceNext.fetch_add(1, std::memory_order_relaxed);
  if (i < gTraceLimit) {
    gTraces[i].depth = backtrace(gTraces[i].frames, kTraceDepth);
  } else {
    gTraceMissed.fetch_add(1, std::memory_order_relaxed);
  }
  tInTrace = false;
}

}  // namespace

namespace bf::bench {

std::uint64_t AllocationCount() {
  return gAllocations.load(std::memory_order_relaxed);
}

void StartAllocationTrace(std::uint32_t limit) {
  if (gTraces == nullptr) {
    gTraces = static_cast<Trace*>(std::calloc(limit, sizeof(Trace)));
    if (gTraces == nullptr) return;
    gTraceLimit = limit;
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder before tracing starts
  }
  gTracing.store(true);
}

void StopAllocationTrace() {
  gTracing.store(false);
}

void PrintAllocationTrace() {
  const std::uint32_t n = std::min(gTraceNext.load(), gTraceLimit);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "allocation %u:\n", i + 1);
    std::fflush(stderr);
    backtrace_symbols_fd(gTraces[i].frames, gTraces[i].depth, STDERR_FILENO);
  }
  std::fprintf(stderr, "allocations traced: %u, beyond the limit: %llu\n", n,
               static_cast<unsigned long long>(gTraceMissed.load()));
}

}  // namespace bf::bench

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (gTracing.load(std::memory_order_relaxed)) noteTrace();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
