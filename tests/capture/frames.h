#pragma once

// Byte builders for link-layer frames carrying TCP, and a writer of small
// capture files, for the capture tests and benchmarks.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace bf::capture::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A TCP segment: header (20 bytes plus `optionBytes` of NOP options) and payload.
struct Tcp {
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5432;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 2000;
  std::uint16_t flags = 0x018;  // PSH|ACK
  std::uint8_t optionBytes = 0;
  std::optional<std::uint8_t> dataOffsetWords;  // overrides the header-length nibble
  Bytes payload;

  Bytes bytes() const {
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    put32(b, seq);
    put32(b, ack);
    const std::uint8_t words = dataOffsetWords.value_or(static_cast<std::uint8_t>((20 + optionBytes) / 4));
    put16(b, static_cast<std::uint16_t>((words << 12) | (flags & 0x1FF)));
    put16(b, 65535);  // window
    put16(b, 0);      // checksum (not checked)
    put16(b, 0);      // urgent pointer
    b.insert(b.end(), optionBytes, 0x01);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

/// IPv4 header in front of `l4`; the total length can be made to lie.
inline Bytes ipv4(const Bytes& l4, std::initializer_list<std::uint8_t> src = {10, 0, 0, 1},
                  std::initializer_list<std::uint8_t> dst = {10, 0, 0, 2}, std::optional<std::uint16_t> totalLen = {},
                  std::uint8_t ihlWords = 5, std::uint8_t protocol = 6, std::uint8_t version = 4) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>((version << 4) | ihlWords));
  b.push_back(0);
  const std::size_t ihl = std::size_t{ihlWords} * 4;
  put16(b, totalLen.value_or(static_cast<std::uint16_t>((ihl < 20 ? 20 : ihl) + l4.size())));
  put32(b, 0);  // id, fragment
  b.push_back(64);
  b.push_back(protocol);
  put16(b, 0);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  while (b.size() < ihl) b.push_back(0x01);  // IP options (NOP)
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

/// IPv6 header in front of `l4`; payload length can be made to lie.
inline Bytes ipv6(const Bytes& l4, const Bytes& src, const Bytes& dst, std::optional<std::uint16_t> payloadLen = {},
                  std::uint8_t nextHeader = 6) {
  Bytes b = {0x60, 0, 0, 0};
  put16(b, payloadLen.value_or(static_cast<std::uint16_t>(l4.size())));
  b.push_back(nextHeader);
  b.push_back(64);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes v6addr(std::initializer_list<std::uint16_t> groups) {
  Bytes b;
  for (auto g : groups) put16(b, g);
  return b;
}

/// Ethernet header with optional VLAN tags (each tag: TPID then a VLAN id).
inline Bytes ethernet(std::uint16_t type, std::initializer_list<std::uint16_t> tagTpids = {}) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  for (auto tpid : tagTpids) {
    put16(b, tpid);
    put16(b, 100);
  }
  put16(b, type);
  return b;
}

/// Linux cooked header (16 bytes) with the given protocol.
inline Bytes sll(std::uint16_t protocol) {
  Bytes b;
  put16(b, 0);  // packet type
  put16(b, 772);
  put16(b, 6);
  Bytes addr = {0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), addr.begin(), addr.end());
  put16(b, protocol);
  return b;
}

/// Linux cooked v2 header (20 bytes, "any" device) with the given protocol.
inline Bytes sll2(std::uint16_t protocol) {
  Bytes b;
  put16(b, protocol);
  put16(b, 0);  // reserved
  Bytes index = {0, 0, 0, 1};  // interface index
  b.insert(b.end(), index.begin(), index.end());
  put16(b, 772);  // ARPHRD_LOOPBACK
  b.push_back(0);  // packet type
  b.push_back(6);  // address length
  Bytes addr = {0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), addr.begin(), addr.end());
  return b;
}

/// Null/loopback header: the address family in the capturing host's (little-endian) order.
inline Bytes null(std::uint32_t family) {
  return {static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(family >> 8),
          static_cast<std::uint8_t>(family >> 16), static_cast<std::uint8_t>(family >> 24)};
}

inline pcap_pkthdr header(std::size_t caplen, std::optional<std::size_t> wirelen = {}, long sec = 1700000000,
                          long usec = 123456) {
  pcap_pkthdr h{};
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  h.caplen = static_cast<bpf_u_int32>(caplen);
  h.len = static_cast<bpf_u_int32>(wirelen.value_or(caplen));
  return h;
}

/// Writes frames to a capture file of the given link type with libpcap's own writer.
/// Each frame may carry its own wire length (defaults to its size).
struct FileFrame {
  Bytes bytes;
  std::optional<std::size_t> wirelen;
};

inline bool writeCapture(const std::string& path, int linkType, const std::vector<FileFrame>& frames) {
  pcap_t* dead = pcap_open_dead(linkType, 65535);
  if (dead == nullptr) return false;
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  if (d == nullptr) {
    pcap_close(dead);
    return false;
  }
  long usec = 0;
  for (const auto& f : frames) {
    pcap_pkthdr h = header(f.bytes.size(), f.wirelen, 1700000000, usec);
    usec += 1000;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return true;
}

}  // namespace bf::capture::testing
