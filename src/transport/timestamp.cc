#include "transport/timestamp.h"

#include <openssl/evp.h>

#include "common/big_endian.h"

namespace bf::transport {

Ts Ts::Now() {
  return From(bf::Time::now());
}

Ts Ts::From(bf::Time t) {
  return Ts(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.unix())));
}

Ts Ts::RandomlyWithin(std::uint32_t period, std::initializer_list<std::uint32_t> seeds) const {
  if (period == 0) period = 1;
  return Ts(s_ - s_ % period).RandomlyWithinNext(period, seeds);
}

Ts Ts::RandomlyWithinNext(std::uint32_t period, std::initializer_list<std::uint32_t> seeds) const {
  if (period == 0) period = 1;
  std::uint32_t x = s_;
  if (seeds.size() > 0) x += *seeds.begin();
  unsigned char in[4];
  be::Store32(in, x);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  // MD5 here only spreads start times; it protects nothing.
  EVP_Digest(in, sizeof(in), sum, &sumLen, EVP_md5(), nullptr);
  const std::uint32_t u = be::Load32(sum);
  return Ts(s_ + u % period);
}

}  // namespace bf::transport
