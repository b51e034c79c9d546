#include "capture/pkt.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/frames.h"

namespace bf::capture {
namespace {

using namespace bf::capture::testing;

// Every payload byte is 'x', so StatusTable can tell from the first byte whether the decoder found
// the payload's true start. With n of 0 the segment is a bare header.
Bytes tcpData(std::size_t n) {
  Tcp t;
  t.payload = Bytes(n, 'x');
  return t.bytes();
}

const Bytes kV6Src = v6addr({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1});
const Bytes kV6Dst = v6addr({0x2001, 0x0db8, 0, 0, 0, 0, 0, 2});

struct DecodeCase {
  const char* name;
  std::int32_t dlt;
  Bytes frame;
  std::optional<std::size_t> wirelen;
  PktDecodeStatus status;
  std::size_t payload = 0;      // checked when Ok
  std::uint16_t headerLen = 0;  // checked when Ok
  std::uint32_t missing = 0;    // checked when Ok
};

std::vector<DecodeCase> decodeCases() {
  const Bytes v4 = ipv4(tcpData(5));
  const Bytes v6 = ipv6(tcpData(5), kV6Src, kV6Dst);
  Bytes padded = cat({ethernet(0x0800), ipv4(tcpData(2))});
  padded.resize(60, 0);  // minimum Ethernet frame: the padding is not payload
  Tcp withOptions;
  withOptions.optionBytes = 12;
  withOptions.payload = Bytes(3, 'o');
  Tcp longOptions;  // claims 60 header bytes; only 20 are there
  longOptions.dataOffsetWords = 15;
  Tcp shortTcp;
  shortTcp.dataOffsetWords = 4;
  const Bytes v4Frame = cat({ethernet(0x0800), v4});
  const Bytes v6Frame = cat({ethernet(0x86DD), v6});
  auto fragment = [&](std::uint16_t flagsAndOffset) {
    Bytes f = cat({ethernet(0x0800), v4});
    f[14 + 6] = static_cast<std::uint8_t>(flagsAndOffset >> 8);
    f[14 + 7] = static_cast<std::uint8_t>(flagsAndOffset);
    return f;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  return {
      // Link layers.
      {"eth_ipv4", kDltEthernet, v4Frame, {}, PktDecodeStatus::Ok, 5, 40},
      {"eth_ipv6", kDltEthernet, v6Frame, {}, PktDecodeStatus::Ok, 5, 60},
      {"eth_two_8021q_tags",
       kDltEthernet,
       cat({ethernet(0x0800, {0x8100, 0x8100}), v4}),
       {},
       PktDecodeStatus::Ok,
       5,
       40},
      {"eth_qinq_88a8_9100_8100",
       kDltEthernet,
       cat({ethernet(0x86DD, {0x88A8, 0x9100, 0x8100}), v6}),
       {},
       PktDecodeStatus::Ok,
       5,
       60},
      {"eth_type_zero_is_ipv4_at_16",
       kDltEthernet,
       cat({ethernet(0x0000), {0xAA, 0xBB}, v4}),
       {},
       PktDecodeStatus::Ok,
       5,
       40},
      {"eth_arp_type", kDltEthernet, cat({ethernet(0x0806), v4}), {}, PktDecodeStatus::Eth},
      {"eth_padding_not_payload", kDltEthernet, padded, {}, PktDecodeStatus::Ok, 2, 40},
      {"eth_tcp_options",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(withOptions.bytes())}),
       {},
       PktDecodeStatus::Ok,
       3,
       52},
      {"eth_ip_options",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(4), {10, 0, 0, 1}, {10, 0, 0, 2}, {}, 6)}),
       {},
       PktDecodeStatus::Ok,
       4,
       44},
      {"sll_ipv4", kDltLinuxSll, cat({sll(0x0800), v4}), {}, PktDecodeStatus::Ok, 5, 40},
      {"sll_ipv6", kDltLinuxSll, cat({sll(0x86DD), v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"sll_vlan_tag", kDltLinuxSll, cat({sll(0x8100), {0, 100, 0x08, 0x00}, v4}), {}, PktDecodeStatus::Ok, 5, 40},
      {"sll_unknown_shim_before_ipv4",
       kDltLinuxSll,
       cat({sll(0x1234), {0xAA, 0xBB, 0x08, 0x00}, v4}),
       {},
       PktDecodeStatus::Ok,
       5,
       40},
      {"sll_unknown_shim_before_ipv6",
       kDltLinuxSll,
       cat({sll(0x1234), {0xAA, 0xBB, 0x86, 0xDD}, v6}),
       {},
       PktDecodeStatus::Ok,
       5,
       60},
      {"sll_unknown_protocol", kDltLinuxSll, cat({sll(0x0806), v4}), {}, PktDecodeStatus::Sll},
      {"sll_wire_length_without_cooked_header", kDltLinuxSll, cat({sll(0x0800), v4}), v4.size(), PktDecodeStatus::Ok, 5,
       40},
      {"sll2_ipv4", kDltLinuxSll2, cat({sll2(0x0800), v4}), {}, PktDecodeStatus::Ok, 5, 40},
      {"sll2_ipv6", kDltLinuxSll2, cat({sll2(0x86DD), v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"sll2_vlan_tag", kDltLinuxSll2, cat({sll2(0x8100), {0, 100, 0x86, 0xDD}, v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"sll2_unknown_shim_before_ipv4",
       kDltLinuxSll2,
       cat({sll2(0x1234), {0xAA, 0xBB, 0x08, 0x00}, v4}),
       {},
       PktDecodeStatus::Ok,
       5,
       40},
      {"sll2_unknown_protocol", kDltLinuxSll2, cat({sll2(0x0806), v4}), {}, PktDecodeStatus::Sll},
      {"sll2_cut_in_cooked_header", kDltLinuxSll2, cut(cat({sll2(0x0800), v4}), 19), {}, PktDecodeStatus::Sll},
      {"sll2_cut_in_vlan_tag", kDltLinuxSll2, cut(cat({sll2(0x8100), {0, 100, 0x08, 0x00}, v4}), 23), {},
       PktDecodeStatus::Sll},
      {"null_family_2", kDltNull, cat({null(2), v4}), {}, PktDecodeStatus::Ok, 5, 40},
      {"null_family_24", kDltNull, cat({null(24), v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"null_family_28", kDltNull, cat({null(28), v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"null_family_30", kDltNull, cat({null(30), v6}), {}, PktDecodeStatus::Ok, 5, 60},
      {"null_family_23_unhandled", kDltNull, cat({null(23), v6}), {}, PktDecodeStatus::Bsd},
      {"null_wire_length_quirk", kDltNull, cat({null(2), v4}), 2 * (4 + v4.size()) - 4, PktDecodeStatus::Ok, 5, 40},
      {"unknown_link_type", 228, v4, {}, PktDecodeStatus::UnkDlt},
      // Captured versus wire length.
      // Cut by the snapshot length (wire length above the captured one): the
      // headers and the bytes before the cut are used, the rest is missing.
      {"cut_by_snaplen_in_payload", kDltEthernet, cut(v4Frame, v4Frame.size() - 3), v4Frame.size(),
       PktDecodeStatus::Ok, 2, 40, 3},
      {"cut_by_snaplen_at_payload_start", kDltEthernet, cut(v4Frame, 14 + 40), v4Frame.size(), PktDecodeStatus::Ok, 0,
       40, 5},
      {"cut_by_snaplen_only_padding", kDltEthernet, v4Frame, v4Frame.size() + 100, PktDecodeStatus::Ok, 5, 40, 0},
      {"cut_by_snaplen_in_tcp_header", kDltEthernet, cut(v4Frame, 14 + 30), v4Frame.size(), PktDecodeStatus::Short},
      {"cut_by_snaplen_in_ip_header", kDltEthernet, cut(v4Frame, 14 + 10), v4Frame.size(), PktDecodeStatus::Short},
      {"cut_by_snaplen_in_payload_v6", kDltEthernet, cut(v6Frame, v6Frame.size() - 4), v6Frame.size(),
       PktDecodeStatus::Ok, 1, 60, 4},
      {"cut_by_snaplen_in_tcp_header_v6", kDltEthernet, cut(v6Frame, 14 + 50), v6Frame.size(), PktDecodeStatus::Short},
      {"captured_more_than_wire", kDltEthernet, v4Frame, v4Frame.size() - 1, PktDecodeStatus::Long},
      // IPv4 headers.
      {"ipv4_udp",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(0), {10, 0, 0, 1}, {10, 0, 0, 2}, {}, 5, 17)}),
       {},
       PktDecodeStatus::InvIp4},
      {"ipv4_version_6_in_ipv4_frame",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(0), {10, 0, 0, 1}, {10, 0, 0, 2}, {}, 5, 6, 6)}),
       {},
       PktDecodeStatus::InvIp4},
      {"ipv4_non_first_fragment", kDltEthernet, fragment(0x0001), {}, PktDecodeStatus::InvIp4},
      {"ipv4_first_fragment_more_follow", kDltEthernet, fragment(0x2000), {}, PktDecodeStatus::Ok, 5, 40},
      {"ipv4_dont_fragment", kDltEthernet, fragment(0x4000), {}, PktDecodeStatus::Ok, 5, 40},
      {"ipv4_ihl_below_20",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(0), {10, 0, 0, 1}, {10, 0, 0, 2}, {}, 4)}),
       {},
       PktDecodeStatus::InvIp4},
      {"ipv4_tcp_header_below_20",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(shortTcp.bytes())}),
       {},
       PktDecodeStatus::InvTcp4},
      {"ipv4_total_length_below_headers",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(5), {10, 0, 0, 1}, {10, 0, 0, 2}, 39)}),
       {},
       PktDecodeStatus::Inv4},
      // Frames whose headers or claimed payload run past the captured bytes.
      {"ipv4_total_length_past_frame",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(tcpData(5), {10, 0, 0, 1}, {10, 0, 0, 2}, 45 + 100)}),
       {},
       PktDecodeStatus::Inv4},
      {"ipv4_tcp_options_past_frame",
       kDltEthernet,
       cat({ethernet(0x0800), ipv4(longOptions.bytes(), {10, 0, 0, 1}, {10, 0, 0, 2}, 80)}),
       {},
       PktDecodeStatus::InvTcp4},
      {"empty_frame", kDltEthernet, {}, {}, PktDecodeStatus::Eth},
      {"cut_in_ethernet_header", kDltEthernet, cut(v4Frame, 13), {}, PktDecodeStatus::Eth},
      {"cut_in_vlan_tag", kDltEthernet, cut(cat({ethernet(0x0800, {0x8100}), v4}), 17), {}, PktDecodeStatus::Eth},
      {"cut_in_cooked_header", kDltLinuxSll, cut(cat({sll(0x0800), v4}), 15), {}, PktDecodeStatus::Sll},
      {"cut_in_cooked_shim",
       kDltLinuxSll,
       cut(cat({sll(0x1234), {0xAA, 0xBB, 0x08, 0x00}, v4}), 18),
       {},
       PktDecodeStatus::Sll},
      {"cut_in_null_header", kDltNull, {2, 0}, {}, PktDecodeStatus::Bsd},
      {"cut_in_ipv4_header", kDltEthernet, cut(v4Frame, 14 + 19), {}, PktDecodeStatus::InvIp4},
      {"cut_in_tcp_header_v4", kDltEthernet, cut(v4Frame, 14 + 20 + 12), {}, PktDecodeStatus::InvTcp4},
      {"cut_in_payload_v4", kDltEthernet, cut(v4Frame, v4Frame.size() - 1), {}, PktDecodeStatus::Inv4},
      {"ethernet_type_zero_cut",
       kDltEthernet,
       cut(cat({ethernet(0x0000), {0xAA, 0xBB}, v4}), 15),
       {},
       PktDecodeStatus::InvIp4},
      // IPv6.
      {"ipv6_hop_by_hop_header",
       kDltEthernet,
       cat({ethernet(0x86DD), ipv6(tcpData(5), kV6Src, kV6Dst, {}, 0)}),
       {},
       PktDecodeStatus::InvIp6},
      {"ipv6_version_4", kDltEthernet, cat({ethernet(0x86DD), v4, Bytes(40, 0)}), {}, PktDecodeStatus::InvIp6},
      {"ipv6_tcp_header_below_20",
       kDltEthernet,
       cat({ethernet(0x86DD), ipv6(shortTcp.bytes(), kV6Src, kV6Dst)}),
       {},
       PktDecodeStatus::InvTcp6},
      {"ipv6_payload_length_below_tcp_header",
       kDltEthernet,
       cat({ethernet(0x86DD), ipv6(tcpData(5), kV6Src, kV6Dst, 19)}),
       {},
       PktDecodeStatus::Inv6},
      {"ipv6_payload_length_past_frame",
       kDltEthernet,
       cat({ethernet(0x86DD), ipv6(tcpData(5), kV6Src, kV6Dst, 1000)}),
       {},
       PktDecodeStatus::Inv6},
      {"ipv6_tcp_options_past_frame",
       kDltEthernet,
       cat({ethernet(0x86DD), ipv6(longOptions.bytes(), kV6Src, kV6Dst, 60)}),
       {},
       PktDecodeStatus::InvTcp6},
      {"cut_in_ipv6_header", kDltEthernet, cut(v6Frame, 14 + 39), {}, PktDecodeStatus::InvIp6},
      {"cut_in_tcp_header_v6", kDltEthernet, cut(v6Frame, 14 + 40 + 12), {}, PktDecodeStatus::InvTcp6},
      {"cut_in_payload_v6", kDltEthernet, cut(v6Frame, v6Frame.size() - 1), {}, PktDecodeStatus::Inv6},
  };
}

TEST(PacketDecode, StatusTable) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // Copy into an exactly sized heap block so that ASan reports any read past the frame.
    std::vector<std::uint8_t> frame(c.frame);
    frame.shrink_to_fit();
    const pcap_pkthdr h = header(frame.size(), c.wirelen);
    TcpPacket pkt;
    const PktDecodeStatus st = NewPacketAllocless(h, frame.empty() ? nullptr : frame.data(), c.dlt, pkt);
    ASSERT_EQ(toString(st), toString(c.status));
    if (st != PktDecodeStatus::Ok) {
      EXPECT_FALSE(NewPacket2(h, frame.data(), c.dlt).has_value());
      continue;
    }
    EXPECT_EQ(pkt.Payload.size(), c.payload);
    EXPECT_EQ(pkt.Missing, c.missing);
    EXPECT_EQ(pkt.HeaderLen, c.headerLen);
    EXPECT_EQ(pkt.IsIPv4, c.headerLen != 60);
    if (!pkt.Payload.empty()) {
      EXPECT_GE(pkt.Payload.data(), frame.data());
      EXPECT_LE(pkt.Payload.data() + pkt.Payload.size(), frame.data() + frame.size());
      EXPECT_TRUE(pkt.Payload[0] == 'x' || pkt.Payload[0] == 'o');
    }
    auto copy = NewPacket2(h, frame.data(), c.dlt);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->Payload.size(), c.payload);
  }
}

TEST(PacketDecode, FieldsOfAnIpv4Segment) {
  Tcp t;
  t.sport = 0xC350;
  t.dport = 5432;
  t.seq = 0xDEADBEEF;
  t.ack = 0x01020304;
  // Sets all nine flag bits. The lowest eight fill byte 13 of the TCP header, and the ninth, NS,
  // is the low bit of byte 12, beside the reserved bits set below.
  t.flags = 0x1FF;
  t.payload = {'h', 'i'};
  Bytes frame = cat({ethernet(0x0800), ipv4(t.bytes(), {192, 168, 1, 10}, {10, 0, 0, 1})});
  // Reserved bits above NS must not leak into Flags.
  frame[14 + 20 + 12] |= 0x0E;
  TcpPacket pkt;
  // Start both flags as true to prove that decoding into a reused record clears them.
  pkt.IsRequest = true;
  pkt.Saved = true;
  // 1500001 microseconds is 1 second and 500001 microseconds, so 1700000000 becomes
  // 1700000001.500001.
  ASSERT_EQ(NewPacketAllocless(header(frame.size(), {}, 1700000000, 1500001), frame.data(), kDltEthernet, pkt),
            PktDecodeStatus::Ok);
  EXPECT_EQ(pkt.SrcAddr0, 0x0A01A8C0u);  // 192.168.1.10, first byte lowest
  EXPECT_EQ(pkt.DstAddr0, 0x0100000Au);
  // The OR is zero only if all six words are zero; an IPv4 address occupies just the first word of
  // each group.
  EXPECT_EQ(pkt.SrcAddr1 | pkt.SrcAddr2 | pkt.SrcAddr3 | pkt.DstAddr1 | pkt.DstAddr2 | pkt.DstAddr3, 0u);
  EXPECT_EQ(pkt.Source, 50000);
  EXPECT_EQ(pkt.Dest, 5432);
  EXPECT_EQ(pkt.Seq, 0xDEADBEEFu);
  EXPECT_EQ(pkt.AckSeq, 0x01020304u);
  EXPECT_EQ(pkt.Flags, 0x1FF);
  EXPECT_FALSE(pkt.IsRequest);
  EXPECT_FALSE(pkt.Saved);
  // A microsecond count of a million or more carries into the seconds.
  EXPECT_EQ(pkt.Timestamp.unixNanos(), 1700000001'500001000LL);
  EXPECT_EQ(pkt.GetSrc(), "192.168.1.10:50000");
  EXPECT_EQ(pkt.GetDst(), "10.0.0.1:5432");
}

// A segment that ends with its TCP header is valid: it decodes as Ok with an empty payload, not as
// a length error.
TEST(PacketDecode, BareSynHasEmptyPayload) {
  Tcp t;
  t.flags = kTcpSyn;
  const Bytes frame = cat({null(2), ipv4(t.bytes())});
  TcpPacket pkt;
  ASSERT_EQ(NewPacketAllocless(header(frame.size()), frame.data(), kDltNull, pkt), PktDecodeStatus::Ok);
  EXPECT_EQ(pkt.Flags, kTcpSyn);
  EXPECT_TRUE(pkt.Payload.empty());
}

TEST(PacketDecode, Ipv6AddressesAndText) {
  struct Case {
    Bytes addr;
    const char* text;
  };
  // The rows pin the text form. The longest run of zero groups becomes "::", the first run wins a
  // tie (1::2:0:0:3:4), and a single zero group is written out. An IPv4-mapped address prints as
  // dotted decimal, while ::102:304 stays in hex.
  const std::vector<Case> cases = {
      {v6addr({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), "[10.0.0.1]:5432"},
      {v6addr({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}), "[2001:db8::1]:5432"},
      {v6addr({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]:5432"},
      {v6addr({0, 0, 0, 0, 0, 0, 0, 0}), "[::]:5432"},
      {v6addr({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "[fe80::]:5432"},
      {v6addr({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "[2001:db8:0:1:1:1:1:1]:5432"},
      {v6addr({1, 0, 0, 2, 0, 0, 0, 3}), "[1:0:0:2::3]:5432"},
      {v6addr({1, 0, 0, 2, 0, 0, 3, 4}), "[1::2:0:0:3:4]:5432"},
      {v6addr({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "[::102:304]:5432"},
      {v6addr({0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0}), "[abcd:ef01::]:5432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tcp t;
    t.sport = 5432;
    t.dport = 5432;
    // The same address and port go into both ends, so one expected text serves for GetSrc and
    // GetDst.
    const Bytes frame = cat({ethernet(0x86DD), ipv6(t.bytes(), c.addr, c.addr)});
    TcpPacket pkt;
    ASSERT_EQ(NewPacketAllocless(header(frame.size()), frame.data(), kDltEthernet, pkt), PktDecodeStatus::Ok);
    EXPECT_FALSE(pkt.IsIPv4);
    EXPECT_EQ(pkt.GetSrc(), c.text);
    EXPECT_EQ(pkt.GetDst(), c.text);
    std::uint8_t bytes[16];
    ASSERT_EQ(pkt.srcAddrBytes(bytes), 16u);
    EXPECT_EQ(Bytes(bytes, bytes + 16), c.addr);
    // Words hold address bytes with the first one lowest: 20 01 0d b8 gives 0xB80D0120. Widening
    // each byte before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    EXPECT_EQ(pkt.SrcAddr0, std::uint32_t{c.addr[0]} | std::uint32_t{c.addr[1]} << 8 | std::uint32_t{c.addr[2]} << 16 |
                                std::uint32_t{c.addr[3]} << 24);
  }
}

TEST(PacketDecode, StatusNames) {
  // Indexed by the numeric value of the status, so the order must follow the enum. A new status
  // needs its name inserted at the matching position, or the loop compares against the wrong
  // entry.
  const char* names[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                         "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (std::size_t i = 0; i < kPktDecodeStatusCount; ++i) {
    EXPECT_EQ(toString(static_cast<PktDecodeStatus>(i)), names[i]);
  }
  // Values with no status of their own must still yield a name.
  EXPECT_EQ(toString(static_cast<PktDecodeStatus>(14)), "unknown");
  EXPECT_EQ(toString(static_cast<PktDecodeStatus>(255)), "unknown");
}

TEST(PacketSave, SavedPayloadOutlivesTheFrameAndSurvivesCopies) {
  Tcp t;
  t.payload = {'a', 'b', 'c'};
  Bytes frame = cat({ethernet(0x0800), ipv4(t.bytes())});
  TcpPacket pkt;
  ASSERT_EQ(NewPacketAllocless(header(frame.size()), frame.data(), kDltEthernet, pkt), PktDecodeStatus::Ok);

  TcpPacket view = pkt;  // a copy of an unsaved record is still a view
  EXPECT_FALSE(view.Saved);
  EXPECT_EQ(view.Payload.data(), pkt.Payload.data());

  view.Save();
  EXPECT_TRUE(view.Saved);
  // Saving moves the payload to different storage, while pkt keeps viewing the frame.
  EXPECT_NE(view.Payload.data(), pkt.Payload.data());
  const auto* saved = view.Payload.data();
  view.Save();  // already saved: unchanged
  EXPECT_EQ(view.Payload.data(), saved);

  // Take the copies before the move, since view must not be relied on afterwards. All three are
  // made before the frame is wiped, so a record still pointing into it would read zeros instead of
  // "abc".
  TcpPacket copy = view;
  TcpPacket assigned;
  assigned = view;
  TcpPacket moved = std::move(view);
  std::fill(frame.begin(), frame.end(), 0);  // the capture buffer is reused
  for (const TcpPacket* p : {&copy, &assigned, &moved}) {
    EXPECT_TRUE(p->Saved);
    EXPECT_EQ(std::string(p->Payload.begin(), p->Payload.end()), "abc");
    // This test never sets seq, so 1000 is the default of the Tcp helper.
    EXPECT_EQ(p->Seq, 1000u);
  }
  // Copying a saved record duplicates its bytes. If the buffer were shared, the lifetime of one
  // record would affect the other.
  EXPECT_NE(copy.Payload.data(), moved.Payload.data());
  EXPECT_NE(assigned.Payload.data(), moved.Payload.data());
}

}  // namespace
}  // namespace bf::capture
