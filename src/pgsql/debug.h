#pragma once

// Debug lines of the decoder: they start with "{origin} " and build no text at all
// unless DEBUG logging is on.

#include "common/big_endian.h"
#include "log/log.h"

#define PG_DEBUG(fmt, ...)                                                \
  do {                                                                    \
    if (::bf::log::detail::enabled(::bf::log::DEBUG))                     \
      ::bf::log::Debugf("{%s} " fmt, origin_ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

namespace bf::pgsql {

/// Big-endian integers of a payload (common/big_endian); the caller checks the bounds.
inline std::uint32_t be32(const char* p) {
  return be::Load32(p);
}
inline std::uint16_t be16(const char* p) {
  return be::Load16(p);
}

/// Reads a zero-terminated text at `pos`; false when there is no terminator.
/// On success `pos` moves past the terminator.
inline bool readCString(std::string_view payload, std::size_t& pos, std::string_view& out) {
  if (pos > payload.size()) return false;
  const std::size_t z = payload.find('\0', pos);
  if (z == std::string_view::npos) return false;
  out = payload.substr(pos, z - pos);
  pos = z + 1;
  return true;
}

}  // namespace bf::pgsql
