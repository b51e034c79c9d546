#pragma once

#include <cstdint>
#include <string>

#include "tcp/lru.h"
#include "tcp/u64dllist.h"

namespace bf::tcp {

/// Least-recently-used set of 64-bit values (recently sent query ids).
using U64Lru = LruSet<uint64_t>;

/// The values of `lru` from most to least recently used, in decimal,
/// separated by single spaces.
std::string String(const U64Lru& lru);

}  // namespace bf::tcp
