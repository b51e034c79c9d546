#pragma once

#include <cstdint>

#include "tcp/dllist.h"

namespace bf::tcp {

/// Index-linked list of 64-bit values (the sniffer's connection usage list).
using U64List = IndexList<uint64_t>;

}  // namespace bf::tcp
