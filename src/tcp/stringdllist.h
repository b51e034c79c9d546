#pragma once

#include <string>

#include "tcp/dllist.h"

namespace bf::tcp {

/// Index-linked list of texts.
using StringList = IndexList<std::string>;

}  // namespace bf::tcp
