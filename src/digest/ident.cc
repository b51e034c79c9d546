#include "digest/ident.h"

#include <openssl/md5.h>

namespace bf::ident {

uint64_t Id(std::string_view bytes) {
  unsigned char md[MD5_DIGEST_LENGTH];
  // MD5() is deprecated in OpenSSL 3 in favour of EVP, but EVP allocates a
  // context per call; the one-shot function is exactly what a hot path wants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
#pragma GCC diagnostic pop
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) {
    id = (id << 8) | md[i];
  }
  return id;
}

}  // namespace bf::ident
