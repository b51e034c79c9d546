// libFuzzer target for the frame decoder. The first input byte picks the link
// type (null, Ethernet, Linux cooked, or an unknown one); the rest is the
// frame, copied into an exactly sized block so that any read past it is caught.

#include <cstdint>
#include <cstring>
#include <memory>

#include "capture/pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::int32_t kLinkTypes[] = {bf::capture::kDltNull, bf::capture::kDltEthernet,
                                                bf::capture::kDltLinuxSll, 228};
  const std::int32_t linkType = kLinkTypes[data[0] % 4];
  const std::size_t n = size - 1;
  std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[n == 0 ? 1 : n]);
  std::memcpy(frame.get(), data + 1, n);
  pcap_pkthdr hdr{};
  hdr.caplen = static_cast<bpf_u_int32>(n);
  hdr.len = static_cast<bpf_u_int32>(n);
  bf::capture::TcpPacket pkt;
  if (bf::capture::NewPacketAllocless(hdr, frame.get(), linkType, pkt) == bf::capture::PktDecodeStatus::Ok) {
    if (pkt.Payload.data() < frame.get() || pkt.Payload.data() + pkt.Payload.size() > frame.get() + n) __builtin_trap();
    (void)pkt.GetSrc();
    (void)pkt.GetDst();
  }
  return 0;
}
