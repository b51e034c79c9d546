#pragma once

// PostgreSQL entry points of the SQL digest, the ones the decoder calls.

#include <string_view>

#include "digest/digest.h"

namespace bf::digest::pgsql {

/// Flags of the default PostgreSQL digest: pgsql and ansi_quotes.
inline constexpr uint32_t kDefaultFlags = kPgSQL | kAnsiQuotes;

/// Digest with the default PostgreSQL flags (pgsql, ansi_quotes).
DigestResult Digest(std::string_view text);

/// Digest with the caller's flags plus pgsql, and the flag set of the current
/// digest level, so that a raised level makes the decoder's digests coarser.
DigestResult CustomDigest(std::string_view text, SqlDigestFlags flags);

/// As CustomDigest, filling a caller-owned result (storage reused).
void CustomDigestInto(std::string_view text, SqlDigestFlags flags, DigestResult& out);

}  // namespace bf::digest::pgsql
