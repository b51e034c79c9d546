// Fuzzes the gob decoder with any bytes as the stream a peer sends: every
// message is decoded until the first error. The decoder must never crash,
// read out of bounds or hold more than its limits allow (libFuzzer's memory
// limit catches a runaway allocation).

#include <cstdint>
#include <cstring>

#include "gob/gob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t pos = 0;
  bf::gob::Limits limits;
  limits.maxMessage = 64 << 10;
  bf::gob::Decoder dec(
      [&](char* buf, std::size_t n) -> bf::Result<std::size_t> {
        // Short reads, so that messages straddle the decoder's buffer.
        const std::size_t k = std::min({n, size - pos, std::size_t{7}});
        std::memcpy(buf, data + pos, k);
        pos += k;
        return k;
      },
      limits);
  for (int i = 0; i < 1000; ++i) {
    auto v = dec.Next();
    if (!v) break;
  }
  return 0;
}
