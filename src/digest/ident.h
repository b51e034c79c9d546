#pragma once

// 64-bit identifiers of byte strings: the first 8 bytes of the MD5 digest
// (RFC 1321) of the bytes, read as a big-endian unsigned number. Query ids and
// the audit-first filter's (query, user) keys are made this way.

#include <cstdint>
#include <string_view>

namespace bf::ident {

/// Identifier of `bytes`.
uint64_t Id(std::string_view bytes);

}  // namespace bf::ident
