#include "digest/pgsqldigest.h"

#include "digest/digestlevel.h"

namespace bf::digest::pgsql {

DigestResult Digest(std::string_view text) {
  return bf::digest::Digest(text, kDefaultFlags);
}

DigestResult CustomDigest(std::string_view text, SqlDigestFlags flags) {
  DigestResult out;
  CustomDigestInto(text, flags, out);
  return out;
}

void CustomDigestInto(std::string_view text, SqlDigestFlags flags, DigestResult& out) {
  bf::digest::DigestInto(text, flags | kPgSQL | CurrentLevelFlags(), out);
}

}  // namespace bf::digest::pgsql
