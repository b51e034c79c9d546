#pragma once

#include <string>

#include "tcp/lru.h"
#include "tcp/stringdllist.h"

namespace bf::tcp {

/// Least-recently-used set of texts (the decoder's prepared-statement box).
using StringLru = LruSet<std::string>;

}  // namespace bf::tcp
