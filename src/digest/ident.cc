#include "digest/ident.h"

#include <openssl/md5.h>

#include "common/big_endian.h"

namespace bf::ident {

uint64_t Id(std::string_view bytes) {
  unsigned char md[MD5_DIGEST_LENGTH];
  // MD5() is deprecated in OpenSSL 3 in favour of EVP, but EVP allocates a
  // context per call; the one-shot function is exactly what a hot path wants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
#pragma GCC diagnostic pop
  return be::Load64(md);
}

}  // namespace bf::ident
