/*
 * Checks the way from a bind string to a capture filter: parsing and normalising addresses,
 * expanding them for each network device, and building the pcap expression for the result. Most
 * checks are tables that compare exact text, so order and spelling of the output count. The device
 * tests run on a fixed interface list set by a fixture. The filter tests also compile expressions
 * with libpcap and run them on hand-made frames, which shows that the text means what it should.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "tcp/capture_filter.h"
#include "tcp/netdevice.h"
#include "tcp/bindings.h"

namespace bf::tcp {
namespace {

// Tries IPv4 first and falls back to IPv6, setting size to 4 or 16 bytes to match. Text that is
// neither fails the running test but still returns an address of size 16.
capture::IpAddress ip(const char* text) {
  capture::IpAddress a;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.size = 4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.size = 16;
  }
  return a;
}

// The interface is marked up in both cases; loopback only adds its flag to that.
capture::Interface iface(const char* name, std::vector<const char*> addrs, bool loopback = false) {
  capture::Interface i;
  i.Name = name;
  i.Flags = capture::kIfaceUp | (loopback ? capture::kIfaceLoopback : 0);
  for (const char* a : addrs) i.Addresses.push_back(ip(a));
  return i;
}

// The host must be an address literal, since ip() resolves no names.
TcpAddr addr(const char* host, uint16_t port) {
  return TcpAddr{ip(host), port};
}

// Keeps the order of Binds, so comparing the result also checks how the binds were sorted.
std::vector<std::string> texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.toString());
  return out;
}

TEST(BindStrings, NormalFormTable) {
  // A null second value means the input must be refused. The last colon splits off the port, so
  // "::1:5432" is ::1 with port 5432. An IPv4 address mapped into IPv6 comes back as plain IPv4,
  // and a bare 0 as the unspecified IPv6 address. Port 0 is accepted, while 65536 no longer fits
  // in 16 bits.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:5432", "10.0.0.5:5432"},
      {"[2001:DB8::1]:5432", "[2001:db8::1]:5432"},
      {"0:5432", "[::]:5432"},
      {"::1:5432", "[::1]:5432"},
      {"[::ffff:10.0.0.1]:5432", "10.0.0.1:5432"},
      {"10.0.0.5:0", "10.0.0.5:0"},
      {"1.2.3:5432", nullptr},  // not an address
      {"10.0.0.5:65536", nullptr},
      {"10.0.0.5:", nullptr},
      {"10.0.0.5", nullptr},
      {"localhost:5432", nullptr},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = GetBindStr(in);
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(BindStrings, HostNamesResolveThroughTheSystemResolver) {
  auto got = GetOrResolveBindStr("localhost:5432");
  ASSERT_FALSE(got.empty());
  // Looks for one entry instead of comparing the whole list, because the system may also resolve
  // localhost to ::1.
  EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1:5432"), got.end());
  // A name that cannot be used gives an empty list, not an error value.
  EXPECT_TRUE(GetOrResolveBindStr("bad host:5432").empty());
  EXPECT_TRUE(GetOrResolveBindStr("a@b:5432").empty());
}

TEST(BindStrings, ParseBindingsTable) {
  struct Case {
    const char* text;
    bool resolve;
    const char* string;  // nullptr: none
    bool ipv6;
  };
  // The first two rows hold the same binds: without resolving, the given order stays; with it, the
  // blank is dropped and the list comes out sorted. A namespace prefix needs a name, a closing
  // bracket and at least one bind, and one bad entry refuses the whole list.
  const Case cases[] = {
      {"10.0.0.6:5432,10.0.0.5:5432", false, "10.0.0.6:5432,10.0.0.5:5432", false},
      {"10.0.0.6:5432, 10.0.0.5:5432", true, "10.0.0.5:5432,10.0.0.6:5432", false},
      {"ns@(10.0.0.5:5432,[::1]:5432)", false, "ns@(10.0.0.5:5432,[::1]:5432)", true},
      {"@(10.0.0.5:5432)", false, nullptr, false},
      {"ns@(10.0.0.5:5432", false, nullptr, false},
      {"ns@()", false, nullptr, false},
      {"a@(b)@(c)", false, nullptr, false},
      {"10.0.0.5:5432,nonsense", false, nullptr, false},
      {"", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBindings(c.text, c.resolve);
    if (c.string == nullptr) {
      EXPECT_FALSE(b.has_value());
      continue;
    }
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->String(), c.string);
    EXPECT_EQ(b->RequiresIPv6(), c.ipv6);
  }
}

// Replaces the machine's interfaces with a fixed list, so that expected addresses are known. The
// link-local addresses on eth0 and lo and the address-less "any" are there for the special cases
// of the tests below.
class Devices : public ::testing::Test {
protected:
  void SetUp() override {
    SetDeviceListForTest(std::vector<capture::Interface>{
        iface("eth0", {"10.0.0.5", "fe80::1", "2001:db8::5"}),
        iface("lo", {"169.254.1.1"}, true),
        iface("any", {}),
    });
  }
  // The list is set outside the fixture object, so it has to be withdrawn here or it would carry
  // over into later tests.
  void TearDown() override { SetDeviceListForTest(std::nullopt); }
};

TEST_F(Devices, DenormalizeTable) {
  struct Case {
    const char* name;
    const char* binds;
    bool ipv6;
    const char* device;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unspecified IPv4 takes the sniffable IPv4 address", "0.0.0.0:5432", false, "eth0", {"10.0.0.5:5432"}},
      {"unspecified IPv6 without support is IPv4", "[::]:5432", false, "eth0", {"10.0.0.5:5432"}},
      {"unspecified IPv6 with support takes the global IPv6 too",
       "[::]:5432",
       true,
       "eth0",
       {"10.0.0.5:5432", "[2001:db8::5]:5432"}},
      {"specific IPv6 without support is skipped", "[2001:db8::9]:5432", false, "eth0", {}},
      {"specific IPv6 with support is kept", "[2001:db8::9]:5432", true, "eth0", {"[2001:db8::9]:5432"}},
      {"specific binds are kept unchanged and sorted",
       "10.9.9.9:1,10.0.0.7:2,10.9.9.9:1",
       false,
       "eth0",
       {"10.0.0.7:2", "10.9.9.9:1"}},
      {"loopback with a link-local address stands for localhost",
       "[::]:5432",
       true,
       "lo",
       {"127.0.0.1:5432", "[::1]:5432"}},
      {"capture-file device", "0.0.0.0:5432", false, "BFtestDEV", {"127.0.0.1:5432"}},
      {"unknown device", "0.0.0.0:5432", false, "nosuch", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Netdevice d = DenormalizeBindings(c.binds, c.ipv6, true, c.device);
    // Having nothing to bind is not an error: the unknown device and the skipped IPv6 bind give an
    // empty list with Err unset.
    EXPECT_FALSE(d.Err.has_value());
    EXPECT_EQ(texts(d), c.want);
  }
}

TEST_F(Devices, LoopbackReceivesTheOtherDevicesBindsAndPseudoDevicesAreIgnored) {
  auto names = NetworkDevices();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"eth0", "lo"}));
  auto devs = GetCaptureDevices("", "0.0.0.0:5432", false, true);
  // Must stop the test on a mismatch, as the next lines index both devices.
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].String(), "eth0(10.0.0.5:5432)");
  EXPECT_EQ(devs[1].String(), "lo(IsLoopback 127.0.0.1:5432 | 10.0.0.5:5432)");
  EXPECT_EQ(devs[1].Port(), 5432);
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:5432", false), "eth0-10.0.0.5:5432-lo-127.0.0.1:5432-");
  EXPECT_EQ(computeCurrentBindings({}, "nonsense", false), "");
}

TEST(Netdevice, PortAndText) {
  Netdevice d;
  d.Name = "x";
  EXPECT_EQ(d.Port(), -1);
  d.Binds = {addr("10.0.0.5", 5432), addr("10.0.0.6", 5433)};
  // Port() gives a number only when the binds agree on one; with none, or with 5432 and 5433
  // mixed, it is -1.
  EXPECT_EQ(d.Port(), -1);
  d.Err = Error("boom");
  // The text shows that an error is set, but not its message.
  EXPECT_EQ(d.String(), "x(Error 10.0.0.5:5432 | 10.0.0.6:5433)");
}

TEST(CaptureFilter, Table) {
  struct Case {
    const char* name;
    std::vector<TcpAddr> binds;
    unsigned sub;
    int vlanLevel;
    int vlanId;
    int dlt;
    std::string want;
  };
  // When the binds share one port, it is tested once per direction and the hosts are joined with
  // "or".
  const std::string two =
      "ip proto \\tcp and ((dst port 5432 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 5432 and (src "
      "host 10.0.0.5 or src host 10.0.0.6)))";
  const std::string one =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 5432) or (src host 10.0.0.5 and src port 5432))";
  // Subsampling n keeps connections whose client port has n low bits zero: 3 gives the mask 7, so
  // port 40000 (low byte 0x40) stays and 40001 goes. The client port is the source in requests,
  // tcp[1], and the destination in responses, tcp[3], so both directions are kept or dropped
  // together. The untagged branch comes before the VLAN ones because in pcap syntax "vlan" shifts
  // the offsets of everything after it. Link type 113 gets no VLAN branch.
  const Case cases[] = {
      {"two binds on one port", {addr("10.0.0.5", 5432), addr("10.0.0.6", 5432)}, 0, 0, 0, 1, two},
      {"single bind", {addr("10.0.0.5", 5432)}, 0, 0, 0, 1, one},
      {"different ports",
       {addr("10.0.0.5", 5432), addr("10.0.0.5", 5433)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 5432) or (src host 10.0.0.5 and src port 5432) or (dst "
       "host 10.0.0.5 and dst port 5433) or (src host 10.0.0.5 and src port 5433))"},
      {"subsampling 3",
       {addr("10.0.0.5", 5432)},
       3,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]&7=0) or (src host 10.0.0.5 and src port "
       "5432 and tcp[3]&7=0))"},
      {"subsampling 9 is capped at 8 with no mask",
       {addr("10.0.0.5", 5432)},
       9,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]=0) or (src host 10.0.0.5 and src port "
       "5432 and tcp[3]=0))"},
      {"IPv6 bind",
       {addr("2001:db8::1", 5432)},
       0,
       0,
       0,
       1,
       "tcp and ((dst host 2001:db8::1 and dst port 5432) or (src host 2001:db8::1 and src port 5432))"},
      {"VLAN level 2 id 100",
       {addr("10.0.0.5", 5432)},
       0,
       2,
       100,
       1,
       "(" + one + ") or ((vlan 100) and (" + one + ")) or (vlan and (" + one + "))"},
      {"VLAN without id", {addr("10.0.0.5", 5432)}, 0, 1, 0, 1, "(" + one + ") or (vlan and (" + one + "))"},
      {"VLAN on a non-Ethernet handle", {addr("10.0.0.5", 5432)}, 0, 2, 100, 113, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildCaptureFilter(c.binds, c.sub, c.vlanLevel, c.vlanId, c.dlt, "dev"), c.want);
  }
}

// An untagged Ethernet frame of a TCP segment over IPv4, addresses and ports
// in wire order.
std::vector<uint8_t> tcpFrame(const TcpAddr& src, const TcpAddr& dst) {
  // Ethernet, IPv4 and TCP headers without options or payload, 54 bytes. What stays zero includes
  // the fragment offset, which port tests rely on, and the checksums, which a filter does not
  // verify.
  std::vector<uint8_t> f(14 + 20 + 20, 0);
  f[12] = 0x08;
  // Version 4 and a header of 5 words, 20 bytes; a filter finds the TCP ports from this length.
  f[14] = 0x45;
  // Low byte of the total length: 20 bytes of IP header plus 20 of TCP.
  f[14 + 3] = 40;
  f[14 + 9] = 6;
  std::copy_n(src.IP.bytes.begin(), 4, f.begin() + 26);
  std::copy_n(dst.IP.bytes.begin(), 4, f.begin() + 30);
  // Ports go high byte first: 5432 is 0x1538, stored as 0x15, 0x38.
  f[34] = static_cast<uint8_t>(src.Port >> 8), f[35] = static_cast<uint8_t>(src.Port);
  f[36] = static_cast<uint8_t>(dst.Port >> 8), f[37] = static_cast<uint8_t>(dst.Port);
  f[46] = 0x50;
  return f;
}

TEST(CaptureFilter, AcceptsEverySegmentOfAnIPv4BindingWithoutSubsampling) {
  // A capture file lets such segments pass without running the filter, on the
  // sniffer's word: the library's own evaluation of each filter must agree.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  // A dead handle belongs to no device, so compiling and evaluating need no capture rights.
  ASSERT_NE(dead, nullptr);
  // Not among the binds, so a frame can match only through its server end.
  const TcpAddr client = addr("10.9.9.9", 40000);
  struct Case {
    const char* name;
    std::vector<TcpAddr> binds;
    int vlanLevel;
  };
  const Case cases[] = {
      {"single", {addr("10.0.0.5", 5432)}, 0},
      {"two on one port", {addr("10.0.0.5", 5432), addr("10.0.0.6", 5432)}, 0},
      {"different ports", {addr("10.0.0.5", 5432), addr("10.0.0.5", 5433)}, 0},
      {"with an IPv6 bind", {addr("10.0.0.5", 5432), addr("2001:db8::1", 5432)}, 0},
      {"VLAN", {addr("10.0.0.5", 5432)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expr = buildCaptureFilter(c.binds, 0, c.vlanLevel, 100, DLT_EN10MB, "dev");
    bpf_program prog{};
    ASSERT_EQ(pcap_compile(dead, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
    for (const auto& b : c.binds) {
      // tcpFrame copies four address bytes and can only express IPv4.
      if (!b.IP.isIPv4()) continue;
      for (const auto& f : {tcpFrame(client, b), tcpFrame(b, client)}) {
        pcap_pkthdr h{};
        // A filter that reads past caplen rejects the packet, so the header must state the full
        // frame size.
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        EXPECT_NE(pcap_offline_filter(&prog, &h, f.data()), 0) << b.toString();
      }
    }
    pcap_freecode(&prog);
  }
  pcap_close(dead);
}

TEST(SniffableDeviceIPs, OnlyGlobalUnicastAndInvalidPatternsMatchNothing) {
  EXPECT_TRUE(SniffableDeviceIPs("(", true).empty());
  EXPECT_TRUE(SniffableDeviceIPs("^lo$", true).empty());  // loopback addresses are not global
  // No fixed device list is set here, so the result depends on the machine; the loop checks
  // properties that hold for whatever addresses it has.
  for (const auto& a : SniffableDeviceIPs(".*", false)) {
    EXPECT_TRUE(a.isIPv4());
    EXPECT_NE(a.bytes[0], 127);
  }
}

}  // namespace
}  // namespace bf::tcp

namespace bf::tcp {
namespace {

// Many binds or deep VLAN levels give the coarse filter (ports only), which
// must compile small and still keep every bound endpoint's segments; a few
// binds keep the exact one.
TEST(CaptureFilter, CoarseBeyondTheExactFiltersSize) {
  std::vector<TcpAddr> many;
  for (int i = 0; i < 1000; ++i) {
    const std::string host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    many.push_back(addr(host.c_str(), 5432));
  }
  std::vector<TcpAddr> sixtyFour(many.begin(), many.begin() + 64);
  std::vector<TcpAddr> manyPorts;
  for (int i = 0; i < 100; ++i) manyPorts.push_back(addr("10.0.0.5", static_cast<uint16_t>(6000 + i)));
  struct Case {
    const char* name;
    std::vector<TcpAddr> binds;
    int vlanLevel;
    // Whether the planned filter still names each address. The coarse forms lose detail in steps:
    // first the hosts go and the ports stay, then only the protocol is left, as with 100 ports or
    // VLAN level 100.
    bool exact;
    std::string prefix;
  } cases[] = {
      {"64 binds stay exact", sixtyFour, 0, true, "ip proto \\tcp and ((dst port 5432"},
      {"1000 binds", many, 0, false, "ip proto \\tcp and (port 5432)"},
      {"vlan level 10", many, 10, false, "(ip proto \\tcp and (port 5432)) or (vlan and (ip proto \\tcp and"},
      {"vlan level 100", {addr("10.0.0.5", 5432)}, 100, false, "(ip proto \\tcp) or (vlan and (ip proto \\tcp))"},
      {"vlan level 100 with IPv6", {addr("10.0.0.5", 5432), addr("2001:db8::1", 5432)}, 100, false,
       "(tcp) or (vlan and (tcp))"},
      {"100 ports", manyPorts, 0, false, "ip proto \\tcp"},
  };
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  ASSERT_NE(dead, nullptr);
  const TcpAddr client = addr("10.9.9.9", 40000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFilter f = planCaptureFilter(c.binds, 0, c.vlanLevel, 0, DLT_EN10MB, "dev");
    EXPECT_EQ(f.exact, c.exact);
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the prefix.
    EXPECT_EQ(f.text.rfind(c.prefix, 0), 0u) << f.text.substr(0, 200);
    bpf_program prog{};
    ASSERT_EQ(pcap_compile(dead, &prog, f.text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
    // The kernel takes a program of at most 20480 bytes by default
    // (net.core.optmem_max), 8 bytes an instruction.
    EXPECT_LE(prog.bf_len, 2560u);
    // The two ends of the list stand for the rest; with a single bind both are the same one.
    for (const auto& b : {c.binds.front(), c.binds.back()}) {
      if (!b.IP.isIPv4()) continue;
      for (const auto& fr : {tcpFrame(client, b), tcpFrame(b, client)}) {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(fr.size());
        EXPECT_NE(pcap_offline_filter(&prog, &h, fr.data()), 0) << b.toString();
      }
    }
    pcap_freecode(&prog);
  }
  pcap_close(dead);
}

}  // namespace
}  // namespace bf::tcp
