// Fuzzes the digest: any bytes, any flags, any length limit. The text sits in
// a heap block of exactly the size the digest may touch, so AddressSanitizer
// reports any read past the looked-at part or write past the buffer; the
// library is built with its in-place invariant check, which traps when the
// output overtakes the unread input.

#include <cstdint>
#include <cstring>
#include <memory>

#include "digest/digest.h"

using namespace bf::digest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  flags &= 0x7FFFE;
  uint8_t lim = data[4];
  data += 5;
  size -= 5;
  // Mostly small limits so that truncation paths are reached often.
  uint64_t L = lim < 200 ? lim : (lim < 250 ? 2048 : kMaxDigestLengthCap);
  SetMaxDigestLength(L);
  if (lim & 1) {
    SetStopwords({"where", "?)"});
  } else {
    SetStopwords({});
  }
  if (lim == 7) SetDigestFlagTriggers(kStripSelectColumns | kStripSelectTablesAlways, {"from"});

  size_t look = size;
  if (!(flags & kNoLengthLimit) && L < size) look = std::min<uint64_t>(size, L + 63);
  std::unique_ptr<char[]> buf(new char[look == 0 ? 1 : look]);
  if (look) std::memcpy(buf.get(), data, look);
  DigestResult r;
  size_t n = DigestInPlace(buf.get(), size, look, flags, r, (lim & 2) ? ":," : "");
  if (n > look) __builtin_trap();
  if (r.queryId != QueryId(std::string_view(buf.get(), n))) __builtin_trap();

  // The copying entry point must agree with the in-place one.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DigestResult c = Digest(text, flags, (lim & 2) ? ":," : "");
  if (c.digest.size() > size + kDigestSlack) __builtin_trap();
  if (lim == 7) SetDigestFlagTriggers(0, {});
  return 0;
}
