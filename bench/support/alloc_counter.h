#pragma once

// Heap allocation counting for benchmarks: linking this library replaces the
// global operator new with a malloc-based one that counts its calls.

#include <cstdint>

namespace bf::bench {

/// Calls of operator new (and new[]) in this process so far.
std::uint64_t AllocationCount();

}  // namespace bf::bench
