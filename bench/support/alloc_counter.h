#pragma once

// Heap allocation counting for benchmarks: linking this library replaces the
// global operator new with a malloc-based one that counts its calls, and can
// keep the call stacks of the allocations made while tracing is on.

#include <cstdint>

namespace bf::bench {

/// Calls of operator new (and new[]) in this process so far.
std::uint64_t AllocationCount();

/// Starts keeping the call stack of each allocation, up to `limit` of them
/// (storage for them is taken now, not while tracing).
void StartAllocationTrace(std::uint32_t limit);
/// Stops keeping call stacks.
void StopAllocationTrace();
/// Writes the kept call stacks to stderr, each as a numbered block of frames
/// (symbolised by glibc's backtrace_symbols_fd; addr2line turns the offsets
/// into lines), and how many allocations were not kept beyond the limit.
void PrintAllocationTrace();

}  // namespace bf::bench
