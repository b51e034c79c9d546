#include "capture/pkt.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/big_endian.h"

namespace bf::capture {

namespace {

// Indexed by the numeric status in toString, so the order here must follow the enum's values. The
// last entry also serves for values out of range.
constexpr std::array<std::string_view, kPktDecodeStatusCount> kStatusNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint16_t kEtherTypeQinQ = 0x88A8;
constexpr std::uint16_t kEtherTypeQinQOld = 0x9100;
constexpr std::uint8_t kIpProtoTcp = 6;

constexpr std::size_t kSllHeaderLen = 16;
constexpr std::size_t kSllProtocolOffset = 14;
constexpr std::size_t kSll2HeaderLen = 20;
constexpr std::size_t kSll2ProtocolOffset = 0;
constexpr std::size_t kEthHeaderLen = 14;
constexpr std::size_t kNullHeaderLen = 4;
constexpr std::size_t kMinIpv4HeaderLen = 20;
constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::size_t kMinTcpHeaderLen = 20;

// Address words keep wire order with the first byte in the low bits.
inline std::uint32_t wireWord(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Exact inverse of wireWord: it restores the four bytes in the order they had in the packet.
inline void unwireWord(std::uint32_t w, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(w);
  out[1] = static_cast<std::uint8_t>(w >> 8);
  out[2] = static_cast<std::uint8_t>(w >> 16);
  out[3] = static_cast<std::uint8_t>(w >> 24);
}

bool isVlanTag(std::uint16_t type) {
  return type == kEtherTypeVlan || type == kEtherTypeQinQOld || type == kEtherTypeQinQ;
}

enum class Net : std::uint8_t { V4, V6 };

// The Linux cooked headers (version 1, 16 bytes, and version 2, 20 bytes, as
// tcpdump writes for the "any" device) carry the protocol type at a fixed
// offset. A VLAN tag left in the frame follows the header, its inner type two
// bytes into it; some drivers put a 4-byte shim there instead, followed by
// the real protocol.
PktDecodeStatus findBehindCookedHeader(const std::uint8_t* frame, std::size_t caplen, std::size_t typeOffset,
                                       std::size_t headerLen, std::size_t& netOffset, Net& net) {
  std::size_t at = headerLen;  // where the network header would start
  for (;;) {
    if (at > caplen) return PktDecodeStatus::Sll;
    const std::uint16_t proto = be::Load16(frame + typeOffset);
    if (proto == kEtherTypeIpv4 || proto == kEtherTypeIpv6) {
      netOffset = at;
      net = proto == kEtherTypeIpv4 ? Net::V4 : Net::V6;
      return PktDecodeStatus::Ok;
    }
    if (!isVlanTag(proto)) {
      if (at + 4 > caplen) return PktDecodeStatus::Sll;
      const std::uint16_t next = be::Load16(frame + at + 2);
      if (next != kEtherTypeIpv4 && next != kEtherTypeIpv6) return PktDecodeStatus::Sll;
    }
    typeOffset = at + 2;
    at += 4;
  }
}

// Finds the network header behind the link-layer framing. Every read is checked
// against the captured length; a link header cut short is rejected with the
// status of that framing.
PktDecodeStatus findNetworkHeader(const std::uint8_t* frame, std::size_t caplen, std::int32_t linkType,
                                  std::size_t& netOffset, Net& net) {
  switch (linkType) {
    case kDltLinuxSll:
      return findBehindCookedHeader(frame, caplen, kSllProtocolOffset, kSllHeaderLen, netOffset, net);
    case kDltLinuxSll2:
      return findBehindCookedHeader(frame, caplen, kSll2ProtocolOffset, kSll2HeaderLen, netOffset, net);
    case kDltEthernet: {
      std::size_t base = 0;
      for (;;) {
        if (base + kEthHeaderLen > caplen) return PktDecodeStatus::Eth;
        const std::uint16_t type = be::Load16(frame + base + 12);
        if (type == kEtherTypeIpv4 || type == kEtherTypeIpv6) {
          netOffset = base + kEthHeaderLen;
          net = type == kEtherTypeIpv4 ? Net::V4 : Net::V6;
          return PktDecodeStatus::Ok;
        }
        if (isVlanTag(type)) {
          base += 4;
          continue;
        }
        if (type == 0x0000) {
          netOffset = base + 16;
          net = Net::V4;
          return PktDecodeStatus::Ok;
        }
        return PktDecodeStatus::Eth;
      }
    }
    case kDltNull: {
      if (kNullHeaderLen > caplen) return PktDecodeStatus::Bsd;
      const std::uint32_t family = wireWord(frame);  // host order of the capturing machine: little-endian
      netOffset = kNullHeaderLen;
      if (family == 2) {
        net = Net::V4;
        return PktDecodeStatus::Ok;
      }
      if (family == 24 || family == 28 || family == 30) {
        net = Net::V6;
        return PktDecodeStatus::Ok;
      }
      return PktDecodeStatus::Bsd;
    }
    default:
      return PktDecodeStatus::UnkDlt;
  }
}

// The caller must have checked that 20 bytes are readable at tcp.
void fillTcp(const std::uint8_t* tcp, TcpPacket& out) {
  out.Source = be::Load16(tcp);
  out.Dest = be::Load16(tcp + 2);
  out.Seq = be::Load32(tcp + 4);
  out.AckSeq = be::Load32(tcp + 8);
  // Keeps the low nine flag bits and drops the header length and reserved bits that share the
  // word: 0x5018 gives 0x018.
  out.Flags = be::Load16(tcp + 12) & 0x1FF;
}

// `cut`: the frame was cut by the snapshot length, so the payload the IP
// header claims may reach past the captured bytes; what is missing becomes
// the record's Missing count. Headers must be whole either way.
PktDecodeStatus decodeIpv4(const std::uint8_t* ip, std::size_t avail, bool cut, TcpPacket& out) {
  if (avail < kMinIpv4HeaderLen) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvIp4;
  if ((ip[0] >> 4) != 4 || ip[9] != kIpProtoTcp) return PktDecodeStatus::InvIp4;
  // A fragment other than the first carries no TCP header: its bytes would be
  // read as bogus ports and sequence numbers.
  if ((be::Load16(ip + 6) & 0x1FFF) != 0) return PktDecodeStatus::InvIp4;
  out.DstAddr0 = wireWord(ip + 16);
  out.SrcAddr0 = wireWord(ip + 12);
  out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
  out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
  const std::size_t ipHeaderLen = std::size_t{ip[0] & 0x0Fu} * 4;
  if (ipHeaderLen < kMinIpv4HeaderLen) return PktDecodeStatus::InvIp4;
  if (ipHeaderLen + kMinTcpHeaderLen > avail) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvTcp4;
  const std::uint8_t* tcp = ip + ipHeaderLen;
  const std::size_t tcpHeaderLen = std::size_t{static_cast<unsigned>(tcp[12] >> 4)} * 4;
  if (tcpHeaderLen < kMinTcpHeaderLen) return PktDecodeStatus::InvTcp4;
  const std::size_t headerLen = ipHeaderLen + tcpHeaderLen;
  const std::size_t totalLen = be::Load16(ip + 2);
  if (totalLen < headerLen) return PktDecodeStatus::Inv4;
  // The TCP options or the payload the IP header claims are not all there: the
  // length fields lie or the frame was cut. Reject rather than read past the end.
  if (headerLen > avail) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvTcp4;
  fillTcp(tcp, out);
  out.HeaderLen = static_cast<std::uint16_t>(headerLen);
  if (totalLen <= avail) [[likely]] {
    out.Payload = std::span<const std::uint8_t>(ip + headerLen, totalLen - headerLen);
    return PktDecodeStatus::Ok;
  }
  if (!cut) return PktDecodeStatus::Inv4;
  out.Payload = std::span<const std::uint8_t>(ip + headerLen, avail - headerLen);
  out.Missing = static_cast<std::uint32_t>(totalLen - avail);
  return PktDecodeStatus::Ok;
}

PktDecodeStatus decodeIpv6(const std::uint8_t* ip, std::size_t avail, bool cut, TcpPacket& out) {
  if (avail < kIpv6HeaderLen) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvIp6;
  // Extension headers are not followed: only TCP directly behind the fixed header.
  if ((ip[0] >> 4) != 6 || ip[6] != kIpProtoTcp) return PktDecodeStatus::InvIp6;
  out.IsIPv4 = false;
  out.SrcAddr0 = wireWord(ip + 8);
  out.SrcAddr1 = wireWord(ip + 12);
  out.SrcAddr2 = wireWord(ip + 16);
  out.SrcAddr3 = wireWord(ip + 20);
  out.DstAddr0 = wireWord(ip + 24);
  out.DstAddr1 = wireWord(ip + 28);
  out.DstAddr2 = wireWord(ip + 32);
  out.DstAddr3 = wireWord(ip + 36);
  if (kIpv6HeaderLen + kMinTcpHeaderLen > avail) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvTcp6;
  const std::uint8_t* tcp = ip + kIpv6HeaderLen;
  const std::size_t tcpHeaderLen = std::size_t{static_cast<unsigned>(tcp[12] >> 4)} * 4;
  if (tcpHeaderLen < kMinTcpHeaderLen) return PktDecodeStatus::InvTcp6;
  const std::size_t payloadField = be::Load16(ip + 4);
  if (payloadField < tcpHeaderLen) return PktDecodeStatus::Inv6;
  if (kIpv6HeaderLen + tcpHeaderLen > avail) return cut ? PktDecodeStatus::Short : PktDecodeStatus::InvTcp6;
  fillTcp(tcp, out);
  out.HeaderLen = static_cast<std::uint16_t>(kIpv6HeaderLen + tcpHeaderLen);
  if (kIpv6HeaderLen + payloadField <= avail) [[likely]] {
    out.Payload = std::span<const std::uint8_t>(tcp + tcpHeaderLen, payloadField - tcpHeaderLen);
    return PktDecodeStatus::Ok;
  }
  if (!cut) return PktDecodeStatus::Inv6;
  out.Payload = std::span<const std::uint8_t>(tcp + tcpHeaderLen, avail - kIpv6HeaderLen - tcpHeaderLen);
  out.Missing = static_cast<std::uint32_t>(kIpv6HeaderLen + payloadField - avail);
  return PktDecodeStatus::Ok;
}

std::string formatEndpoint(bool ipv4, const std::uint32_t (&words)[4], std::uint16_t port) {
  std::uint8_t b[16];
  for (int i = 0; i < 4; ++i) unwireWord(words[i], b + 4 * i);
  const std::string ip = ipToString(std::span<const std::uint8_t>(b, ipv4 ? 4 : 16));
  const std::string portText = std::to_string(port);
  if (ipv4) return ip + ":" + portText;
  // Brackets keep the port's colon apart from those of the address, as in [2001:db8::1]:443. An
  // IPv4-mapped address in an IPv6 packet is bracketed too, around its dotted form.
  return "[" + ip + "]:" + portText;
}

}  // namespace

std::string ipToString(std::span<const std::uint8_t> b) {
  char buf[48];
  if (b.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (b.size() != 16) return "?";
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  // The last four bytes go back through the dotted branch above, so the recursion is one level
  // deep.
  if (mapped) return ipToString(b.subspan(12));
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = be::Load16(b.data() + 2 * i);
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of equally long zero runs wins: 2001:db8:0:0:1:0:0:1 prints
    // as 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is printed as 0 rather than shortened. With bestStart at -1 and bestLen at
  // most 1, the separator test in the loop below cannot suppress a colon.
  if (bestLen < 2) bestStart = -1;
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run gets no colon because "::" already supplied it.
    if (i > 0 && i != bestStart + bestLen) s += ':';
    std::snprintf(buf, sizeof buf, "%x", unsigned{g[i]});
    s += buf;
  }
  return s;
}

std::string_view toString(PktDecodeStatus status) {
  const auto i = static_cast<std::size_t>(status);
  return i < kStatusNames.size() ? kStatusNames[i] : kStatusNames.back();
}

TcpPacket::TcpPacket(const TcpPacket& other) {
  *this = other;
}

TcpPacket::TcpPacket(TcpPacket&& other) noexcept {
  *this = std::move(other);
}

void TcpPacket::adoptPayloadFrom(const TcpPacket& other) {
  DstAddr0 = other.DstAddr0;
  DstAddr1 = other.DstAddr1;
  DstAddr2 = other.DstAddr2;
  DstAddr3 = other.DstAddr3;
  SrcAddr0 = other.SrcAddr0;
  SrcAddr1 = other.SrcAddr1;
  SrcAddr2 = other.SrcAddr2;
  SrcAddr3 = other.SrcAddr3;
  AckSeq = other.AckSeq;
  Seq = other.Seq;
  Missing = other.Missing;
  Source = other.Source;
  Dest = other.Dest;
  Flags = other.Flags;
  HeaderLen = other.HeaderLen;
  IsRequest = other.IsRequest;
  Saved = other.Saved;
  IsIPv4 = other.IsIPv4;
  Timestamp = other.Timestamp;
}

TcpPacket& TcpPacket::operator=(const TcpPacket& other) {
  if (this == &other) return *this;
  adoptPayloadFrom(other);
  // A saved record is copied deeply, and the view must point at this record's own storage, not the
  // source's. An unsaved one shares the view, so both depend on the same frame buffer.
  if (other.Saved) {
    owned_.assign(other.Payload.begin(), other.Payload.end());
    Payload = std::span<const std::uint8_t>(owned_.data(), owned_.size());
  } else {
    owned_.clear();
    Payload = other.Payload;
  }
  return *this;
}

TcpPacket& TcpPacket::operator=(TcpPacket&& other) noexcept {
  // Without this, moving a saved record onto itself would end with its bytes cleared.
  if (this == &other) return *this;
  adoptPayloadFrom(other);
  if (other.Saved) {
    // The Payload view of a saved record always covers all of owned_.
    owned_ = std::move(other.owned_);
    Payload = std::span<const std::uint8_t>(owned_.data(), owned_.size());
    // The source is left as an empty, unsaved record so that it holds no view into storage it has
    // given away. An unsaved source keeps its view unchanged.
    other.owned_.clear();
    other.Payload = {};
    other.Saved = false;
  } else {
    owned_.clear();
    Payload = other.Payload;
  }
  return *this;
}

void TcpPacket::Save() {
  // Makes repeated calls harmless: Payload already views owned_ then, and assigning a buffer from
  // its own range is not allowed.
  if (Saved) return;
  owned_.assign(Payload.begin(), Payload.end());
  Payload = std::span<const std::uint8_t>(owned_.data(), owned_.size());
  Saved = true;
}

void TcpPacket::DropPayloadPrefix(std::size_t n) {
  n = std::min<std::size_t>(n, SeqLen());
  Seq += static_cast<std::uint32_t>(n);
  if (n > Payload.size()) {
    Missing -= static_cast<std::uint32_t>(n - Payload.size());
    n = Payload.size();
  }
  if (Saved) {
    // A saved record's view always covers all of its own bytes.
    owned_.erase(owned_.begin(), owned_.begin() + static_cast<std::ptrdiff_t>(n));
    Payload = std::span<const std::uint8_t>(owned_.data(), owned_.size());
  } else {
    Payload = Payload.subspan(n);
  }
}

std::string TcpPacket::GetSrc() const {
  const std::uint32_t w[4] = {SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3};
  return formatEndpoint(IsIPv4, w, Source);
}

std::string TcpPacket::GetDst() const {
  const std::uint32_t w[4] = {DstAddr0, DstAddr1, DstAddr2, DstAddr3};
  return formatEndpoint(IsIPv4, w, Dest);
}

// The caller provides 16 bytes, but for IPv4 only the first four are written; the return value
// tells how many count.
std::size_t TcpPacket::srcAddrBytes(std::uint8_t out[16]) const {
  unwireWord(SrcAddr0, out);
  if (IsIPv4) return 4;
  unwireWord(SrcAddr1, out + 4);
  unwireWord(SrcAddr2, out + 8);
  unwireWord(SrcAddr3, out + 12);
  return 16;
}

std::size_t TcpPacket::dstAddrBytes(std::uint8_t out[16]) const {
  unwireWord(DstAddr0, out);
  if (IsIPv4) return 4;
  unwireWord(DstAddr1, out + 4);
  unwireWord(DstAddr2, out + 8);
  unwireWord(DstAddr3, out + 12);
  return 16;
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const std::uint8_t* frame, std::int32_t linkType,
                                   TcpPacket& out) {
  const std::size_t caplen = hdr.caplen;
  const std::size_t wirelen = hdr.len;
  bool cut = false;
  if (caplen != wirelen) {
    // Two link layers report lengths that differ in a known way: some loopback
    // captures and Linux cooked captures whose wire length leaves out the cooked header.
    const bool nullQuirk = linkType == kDltNull && wirelen + 4 == 2 * caplen;
    const bool sllQuirk = linkType == kDltLinuxSll && caplen == wirelen + kSllHeaderLen;
    if (!nullQuirk && !sllQuirk) {
      if (caplen > wirelen) return PktDecodeStatus::Long;
      // Cut by the snapshot length: the headers and the bytes before the cut
      // are used, the rest of the payload is a gap of known length.
      cut = true;
    }
  }
  out.Missing = 0;
  out.Timestamp =
      bf::Time::fromUnix(static_cast<std::int64_t>(hdr.ts.tv_sec), static_cast<std::int64_t>(hdr.ts.tv_usec) * 1000);
  out.IsIPv4 = true;
  out.IsRequest = false;
  out.Saved = false;
  out.Payload = {};
  if (frame == nullptr && caplen != 0) return PktDecodeStatus::Unknown;

  std::size_t netOffset = 0;
  Net net = Net::V4;
  const PktDecodeStatus linkStatus = findNetworkHeader(frame, caplen, linkType, netOffset, net);
  if (linkStatus != PktDecodeStatus::Ok) return cut ? PktDecodeStatus::Short : linkStatus;
  const std::size_t avail = netOffset <= caplen ? caplen - netOffset : 0;
  const PktDecodeStatus st = net == Net::V4 ? decodeIpv4(frame + netOffset, avail, cut, out)
                                      : decodeIpv6(frame + netOffset, avail, cut, out);
  return st;
}

std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const std::uint8_t* frame, std::int32_t linkType) {
  // Decodes straight into the returned optional. The failure status is dropped, and the payload
  // still views frame until the caller saves the packet.
  std::optional<TcpPacket> pkt(std::in_place);
  if (NewPacketAllocless(hdr, frame, linkType, *pkt) != PktDecodeStatus::Ok) return std::nullopt;
  return pkt;
}

}  // namespace bf::capture
