/*
 * Formats an LRU's list as space-separated numbers, back (most recently used) first.
 */
#include "tcp/lru.h"

namespace bf::tcp {

std::string String(const U64Lru& lru) {
  std::string out;
  const auto& list = lru.list();
  uint32_t slot = list.lastIdx();
  // The links form a circle, so only the count ends the walk.
  for (uint32_t i = 0; i < list.length(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(list.nodeAt(slot).val);
    slot = list.nodeAt(slot).prev;
  }
  return out;
}

}  // namespace bf::tcp
