#pragma once

// Frame decoding: link-layer, IP and TCP headers of one frame into a TcpPacket, or a named status.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pcap/pcap.h>

#include "common/time.h"

namespace bf::capture {

/// Link-layer types understood by the decoder (the capture library's numbers).
inline constexpr std::int32_t kDltNull = 0;
inline constexpr std::int32_t kDltEthernet = 1;
inline constexpr std::int32_t kDltLinuxSll = 113;
/// Linux cooked capture v2: what tcpdump writes for the "any" device.
inline constexpr std::int32_t kDltLinuxSll2 = 276;

/// TCP flag bits as kept in TcpPacket::Flags (low 9 bits of the header's flags word).
inline constexpr std::uint16_t kTcpFin = 0x001;
inline constexpr std::uint16_t kTcpSyn = 0x002;
inline constexpr std::uint16_t kTcpRst = 0x004;
inline constexpr std::uint16_t kTcpPsh = 0x008;
inline constexpr std::uint16_t kTcpAck = 0x010;
inline constexpr std::uint16_t kTcpUrg = 0x020;
inline constexpr std::uint16_t kTcpEce = 0x040;
inline constexpr std::uint16_t kTcpCwr = 0x080;
inline constexpr std::uint16_t kTcpNs = 0x100;

/// Why a frame was not turned into a TcpPacket. The numeric values index the
/// capture handle's per-status error counters, so they must not change.
enum class PktDecodeStatus : std::uint8_t {
  Ok = 0,       ///< "ok": decoded
  Long = 1,     ///< "long": captured length larger than the length on the wire
  Short = 2,    ///< "short": frame cut by the snapshot length
  Sll = 3,      ///< "sll": Linux cooked frame with an unhandled protocol
  Eth = 4,      ///< "eth": Ethernet frame with an unhandled type
  Bsd = 5,      ///< "bsd": null/loopback frame with an unhandled address family
  UnkDlt = 6,   ///< "unkdlt": link-layer type not handled
  InvIp4 = 7,   ///< "invip4": not IPv4 carrying a TCP header (also non-first fragments), IP header too short or cut off
  InvTcp4 = 8,  ///< "invtcp4": TCP header shorter than 20 bytes, or cut off (IPv4)
  Inv4 = 9,     ///< "inv4": IPv4 total length smaller than the headers
  InvIp6 = 10,  ///< "invip6": not IPv6 with next header TCP, or header cut off
  InvTcp6 = 11,  ///< "invtcp6": TCP header shorter than 20 bytes, or cut off (IPv6)
  Inv6 = 12,     ///< "inv6": IPv6 payload length smaller than the TCP header
  Unknown = 13,  ///< "unknown": decode failed and the status was not kept
};

/// Number of PktDecodeStatus values (size of per-status counter arrays).
inline constexpr std::size_t kPktDecodeStatusCount = 14;

/// The status's name ("ok", "long", ... "unknown"); values above 13 give "unknown".
std::string_view toString(PktDecodeStatus status);

/// One decoded TCP segment.
///
/// A freshly decoded record's Payload is a view into the capture library's frame
/// buffer, valid only while the capture callback runs. Save() copies the payload
/// into memory owned by the record. Copying or moving a saved record keeps the
/// copy's Payload pointing at its own bytes.
struct TcpPacket {
  /// Address words: four address bytes each, in wire order, the first byte in the
  /// low-order 8 bits. IPv4 uses word 0 only (the others are 0).
  std::uint32_t DstAddr0 = 0;
  std::uint32_t DstAddr1 = 0;
  std::uint32_t DstAddr2 = 0;
  std::uint32_t DstAddr3 = 0;
  std::uint32_t SrcAddr0 = 0;
  std::uint32_t SrcAddr1 = 0;
  std::uint32_t SrcAddr2 = 0;
  std::uint32_t SrcAddr3 = 0;
  std::uint32_t AckSeq = 0;               ///< acknowledgement number, host order
  std::uint32_t Seq = 0;                  ///< sequence number, host order
  std::uint16_t Source = 0;               ///< source port, host order
  std::uint16_t Dest = 0;                 ///< destination port, host order
  std::uint16_t Flags = 0;                ///< kTcpFin .. kTcpNs
  std::uint16_t HeaderLen = 0;            ///< IP header plus TCP header bytes
  bool IsRequest = false;                 ///< set by the sniffer: travels towards a watched server
  bool Saved = false;                     ///< Payload points at bytes owned by this record
  bool IsIPv4 = true;                     ///< IPv4 (true) or IPv6 (false)
  bf::Time Timestamp;                     ///< capture time
  std::span<const std::uint8_t> Payload;  ///< the TCP payload bytes that were captured
  /// Payload bytes that follow `Payload` on the wire but were not captured
  /// (the frame was cut by the capture's snapshot length, or a source copied
  /// only a prefix). The segment still spans Payload.size() + Missing
  /// sequence numbers; readers see the missing part as a gap of known length.
  std::uint32_t Missing = 0;

  TcpPacket() = default;
  TcpPacket(const TcpPacket& other);
  TcpPacket(TcpPacket&& other) noexcept;
  TcpPacket& operator=(const TcpPacket& other);
  TcpPacket& operator=(TcpPacket&& other) noexcept;
  ~TcpPacket() = default;

  /// Makes the record own its payload (copies the bytes); no-op when already Saved.
  void Save();

  /// Drops the first `n` bytes of the segment's data (captured bytes first,
  /// then missing ones; at most all of them) and moves `Seq` on by as many:
  /// what is left is the segment's data from there on.
  void DropPayloadPrefix(std::size_t n);

  /// Sequence numbers the segment's data spans: captured and missing bytes.
  std::uint32_t SeqLen() const { return static_cast<std::uint32_t>(Payload.size()) + Missing; }
  /// Whether the segment carries data (captured or not).
  bool HasData() const { return !Payload.empty() || Missing != 0; }

  /// "a.b.c.d:port" for IPv4, "[ipv6]:port" for IPv6 (IPv4-mapped in dotted form).
  std::string GetSrc() const;
  std::string GetDst() const;

  /// The 4 (IPv4) or 16 (IPv6) address bytes in wire order.
  std::size_t srcAddrBytes(std::uint8_t out[16]) const;
  std::size_t dstAddrBytes(std::uint8_t out[16]) const;

private:
  void adoptPayloadFrom(const TcpPacket& other);
  std::vector<std::uint8_t> owned_;
};

/// Text form of an IP address given as 4 or 16 bytes in wire order: dotted
/// IPv4, or lower-case IPv6 with the first longest run of two or more zero
/// groups shortened to "::" and IPv4-mapped addresses in dotted form.
std::string ipToString(std::span<const std::uint8_t> bytes);

/// Decodes one frame into `out` without allocating.
///
/// A frame cut by the snapshot length (captured length below the length on
/// the wire) is decoded when its link, IP and TCP headers were captured: its
/// Payload holds the bytes before the cut and Missing the rest of the payload
/// length the IP header gives. A frame cut inside its headers gives "short".
///
/// @param hdr the capture library's header (time stamp, captured and wire length)
/// @param frame the captured bytes (hdr.caplen of them)
/// @param linkType the capture library's link-layer type of the source
/// @param out record to fill; on a non-Ok status its contents must not be used.
///        IsRequest and Saved are reset; the payload is a view into `frame`.
/// @return PktDecodeStatus::Ok or the reason for rejecting the frame
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const std::uint8_t* frame, std::int32_t linkType,
                                   TcpPacket& out);

/// Decodes one frame into a new record, or nothing when decoding fails (the
/// status is not kept). The payload is a view into `frame`.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const std::uint8_t* frame, std::int32_t linkType);

}  // namespace bf::capture
