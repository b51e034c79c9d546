#include "capture/pcap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/corpus.h"
#include "capture/frames.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace bf::capture {
namespace {

using namespace bf::capture::testing;
using bf::testing::TempDir;

Bytes segment(std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
  Tcp t;
  t.sport = sport;
  t.dport = dport;
  t.payload = Bytes(payload, 'p');
  return cat({ethernet(0x0800), ipv4(t.bytes())});
}

// Two good segments around frames the decoder rejects for different reasons.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

std::vector<FileFrame> mixedFrames() {
  Bytes lying = segment(40000, 5432, 4);
  lying[14 + 3] = 200;  // IPv4 total length past the frame
  return {
      {segment(40000, 5432, 10), {}},
      {cat({ethernet(0x0806), Bytes(28, 0)}), {}},  // ARP
      {lying, {}},
      {cut(segment(40000, 5432, 10), 14 + 40 + 4), 14 + 40 + 10},  // cut by the snapshot length
      {cut(segment(40000, 5432, 10), 14 + 30), 14 + 40 + 10},      // cut inside the TCP header
      {segment(5432, 40000, 7), {}},
  };
}

TEST(PcapFile, RealCapturesDecodeCompletelyWithTsharkPayloadTotals) {
  const auto expected = loadExpected();
  const auto captures = corpusCaptures();
  ASSERT_FALSE(captures.empty());
  for (const auto& [scenario, path] : captures) {
    SCOPED_TRACE(scenario);
    auto it = expected.find(scenario);
    // A capture with no recorded totals fails the test instead of being passed over.
    ASSERT_NE(it, expected.end()) << "no recorded totals; run tests/data/capture/make-expected.sh";
    auto opened = Pcap::OpenOffline(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Pcap& pcap = **opened;
    EXPECT_EQ(pcap.Datalink(), kDltEthernet);
    EXPECT_GT(pcap.Snaplen, 0);
    std::map<std::string, std::uint64_t> bytes;
    std::uint64_t delivered = 0;
    EXPECT_EQ(pcap.LoopWithCallbackAllocless(0,
                                             [&](TcpPacket& p) {
                                               ++delivered;
                                               EXPECT_EQ(&p, &pcap.Packet);  // the one reused record
                                               // The key has the same "src dst" form as the
                                               // expected totals. Taking the reference creates the
                                               // entry even for an empty payload, so a direction
                                               // without data shows up with 0.
                                               std::uint64_t& n = bytes[p.GetSrc() + " " + p.GetDst()];
                                               n += p.Payload.size();
                                               return false;
                                             }),
              0);
    auto st = pcap.Getstats();
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Captured and delivered both equal the recorded count, so no frame was lost between reading
    // and the callback.
    EXPECT_EQ(st->Captured, it->second.frames);
    EXPECT_EQ(delivered, it->second.frames);
    EXPECT_TRUE(st->DecodeErr.empty());
    EXPECT_EQ(bytes, it->second.bytes);
  }
}

// Every prefix of every frame of two real captures, decoded as if it were the
// whole frame: the decoder either rejects it or returns a payload inside it.
// Each prefix sits in an exactly sized heap block so that ASan builds catch any
// read past its end.
TEST(PcapFile, TruncatedRealFramesNeverReadPastTheirEnd) {
  const auto captures = corpusCaptures();
  for (const char* scenario : {"d-auth-cancel", "e-ssl"}) {
    SCOPED_TRACE(scenario);
    ASSERT_TRUE(captures.count(scenario));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(captures.at(scenario).c_str(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    const int dlt = pcap_datalink(p);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    std::size_t accepted = 0, rejected = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
      for (std::size_t n = 0; n < h->caplen; ++n) {
        std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[n == 0 ? 1 : n]);
        std::memcpy(prefix.get(), data, n);
        TcpPacket pkt;
        if (NewPacketAllocless(header(n), prefix.get(), dlt, pkt) != PktDecodeStatus::Ok) {
          ++rejected;
          continue;
        }
        ++accepted;
        ASSERT_GE(pkt.Payload.data(), prefix.get());
        ASSERT_LE(pkt.Payload.data() + pkt.Payload.size(), prefix.get() + n);
      }
      // The same prefixes as frames cut by the snapshot length (the wire
      // length says so): decoded whenever the headers are there, the
      // payload inside the prefix and the rest counted as missing.
      TcpPacket whole;
      ASSERT_EQ(NewPacketAllocless(*h, data, dlt, whole), PktDecodeStatus::Ok);
      for (std::size_t n = 0; n < h->caplen; ++n) {
        std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[n == 0 ? 1 : n]);
        std::memcpy(prefix.get(), data, n);
        TcpPacket pkt;
        const PktDecodeStatus st = NewPacketAllocless(header(n, h->len), prefix.get(), dlt, pkt);
        const bool headersThere = n >= 14 + whole.HeaderLen;
        ASSERT_EQ(st == PktDecodeStatus::Ok, headersThere) << n << " " << toString(st);
        if (!headersThere) {
          EXPECT_EQ(st, PktDecodeStatus::Short) << n;
          continue;
        }
        ASSERT_GE(pkt.Payload.data(), prefix.get());
        ASSERT_LE(pkt.Payload.data() + pkt.Payload.size(), prefix.get() + n);
        EXPECT_EQ(pkt.SeqLen(), whole.Payload.size()) << n;
        EXPECT_EQ(pkt.Seq, whole.Seq);
      }
    }
    pcap_close(p);
    // Cutting a frame can only keep it whole when the cut removes nothing the
    // IP header claims, which real loopback frames never have.
    EXPECT_EQ(accepted, 0u);
    EXPECT_GT(rejected, 0u);
  }
}

TEST(PcapFile, AllocationFreeLoopCountsDecodeFailuresByStatus) {
  TempDir dir;
  const std::string path = dir.file("mixed.pcap");
  ASSERT_TRUE(writeCapture(path, kDltEthernet, mixedFrames()));
  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.ok());
  std::vector<std::size_t> payloads;
  (*opened)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    payloads.push_back(p.Payload.size());
    return false;
  });
  EXPECT_EQ(payloads, (std::vector<std::size_t>{10, 4, 7}));
  auto st = (*opened)->Getstats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Captured, 6u);
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, std::uint32_t>{{"eth", 1}, {"inv4", 1}, {"short", 1}}));
  EXPECT_EQ(st->Cut, 1u) << "a frame used up to its cut is counted apart from the rejected ones";
  EXPECT_EQ(st->Received, 0u);
  EXPECT_EQ(st->ConnTracked, 0u);
}

TEST(PcapFile, AllocatingPathsCountFailuresAsUnknown) {
  TempDir dir;
  const std::string path = dir.file("mixed.pcap");
  ASSERT_TRUE(writeCapture(path, kDltEthernet, mixedFrames()));

  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.ok());
  std::vector<std::size_t> payloads;
  (*opened)->LoopWithCallback(0, [&](TcpPacket& p) {
    payloads.push_back(p.Payload.size());
    return false;
  });
  EXPECT_EQ(payloads, (std::vector<std::size_t>{10, 4, 7}));
  EXPECT_EQ((*opened)->Getstats()->DecodeErr, (std::map<std::string, std::uint32_t>{{"unknown", 3}}));
  EXPECT_EQ((*opened)->Getstats()->Cut, 1u);

  // GetPacket skips undecodable frames and ends with "EOF"; its records own their payloads.
  auto again = Pcap::OpenOffline(path);
  ASSERT_TRUE(again.ok());
  LibpcapTcpPacketGenerator gen(std::move(*again));
  std::vector<TcpPacket> got;
  for (;;) {
    auto r = gen.GetPacket();
    if (!r) {
      EXPECT_TRUE(r.isEof());
      EXPECT_EQ(r.error().text(), "EOF");
      break;
    }
    got.push_back(std::move(*r));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].Saved);
  EXPECT_EQ(std::string(got[0].Payload.begin(), got[0].Payload.end()), std::string(10, 'p'));
  EXPECT_EQ(got[1].Missing, 6u);
  EXPECT_EQ(got[2].Source, 5432);
  auto st = gen.GetStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Captured, 6u);
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, std::uint32_t>{{"unknown", 3}}));
  EXPECT_TRUE(gen.GetPacket().isEof());
}

// Frames around the server 10.0.0.2:5432, each with its own payload length so
// that a delivered packet tells which frame it was.
std::vector<FileFrame> framesAroundServer() {
  std::vector<FileFrame> frames;
  std::size_t n = 0;
  // Each call takes the next payload length, starting at 1. The ARP frame does not call it, so the
  // lengths lag one behind the frame positions from there on: the frame for the second server is
  // the sixteenth but carries 15 bytes.
  auto tcp = [&](std::uint16_t sport, std::uint16_t dport) {
    Tcp t;
    t.sport = sport;
    t.dport = dport;
    t.payload = Bytes(++n, 'p');
    return t.bytes();
  };
  const std::initializer_list<std::uint8_t> client = {10, 0, 0, 1}, server = {10, 0, 0, 2}, other = {10, 0, 0, 3};
  auto eth4 = [&](const Bytes& l4, std::initializer_list<std::uint8_t> src, std::initializer_list<std::uint8_t> dst) {
    return cat({ethernet(0x0800), ipv4(l4, src, dst)});
  };
  frames.push_back({eth4(tcp(40000, 5432), client, server), {}});  // request
  frames.push_back({eth4(tcp(5432, 40000), server, client), {}});  // response
  frames.push_back({eth4(tcp(40000, 5433), client, server), {}});  // another port
  frames.push_back({eth4(tcp(40000, 5432), client, other), {}});   // another host
  frames.push_back({eth4(tcp(5432, 40000), other, client), {}});   // another server's answer
  // Source port 5432 comes with the client's address here, so a filter that checks ports and hosts
  // separately would wrongly pass it.
  frames.push_back({eth4(tcp(5432, 40000), client, server), {}});  // ports and hosts crossed
  frames.push_back({cat({ethernet(0x0800, {0x8100}), ipv4(tcp(40000, 5432), client, server)}), {}});  // VLAN
  Bytes later = eth4(tcp(40000, 5432), client, server);
  // Bytes 6 and 7 of the IPv4 header hold the flags and the fragment offset. The value 0xb9 is 185
  // units of 8 bytes, an offset of 1480.
  later[14 + 6] = 0x00, later[14 + 7] = 0xb9;  // a later fragment: no TCP header at its start
  frames.push_back({later, {}});
  Bytes first = eth4(tcp(40000, 5432), client, server);
  first[14 + 6] = 0x20;  // more fragments follow, offset 0
  frames.push_back({first, {}});
  // Six header words move the TCP ports 4 bytes further, so the filter has to use the header
  // length field and not assume 20 bytes.
  frames.push_back({cat({ethernet(0x0800), ipv4(tcp(40000, 5432), client, server, {}, 6)}), {}});  // IP options
  Bytes cut = eth4(tcp(40000, 5432), client, server);
  const std::size_t wire = cut.size();
  // Leaves 37 bytes: both headers, the source port and the first byte of the destination port. The
  // wire length keeps the original size.
  cut.resize(14 + 20 + 3);  // the snapshot ends inside the destination port
  frames.push_back({cut, wire});
  frames.push_back({cat({ethernet(0x0800), ipv4(tcp(40000, 5432), client, server, {}, 5, 17)}), {}});  // UDP
  frames.push_back({cat({ethernet(0x86dd),
                         ipv6(tcp(40000, 5432), v6addr({0, 0, 0, 0, 0, 0, 0, 1}), v6addr({0, 0, 0, 0, 0, 0, 0, 2}))}),
                    {}});
  frames.push_back({cat({ethernet(0x0806), Bytes(28, 0)}), {}});  // ARP
  // Version 6 in an IPv4 header: the filter passes it, the decoder does not,
  // so it is counted and never delivered.
  frames.push_back({cat({ethernet(0x0800), ipv4(tcp(40000, 5432), client, server, {}, 5, 6, 6)}), {}});
  frames.push_back({eth4(tcp(40000, 5432), {10, 0, 0, 7}, {10, 0, 0, 8}), {}});             // the second server
  // The bytes are a valid IPv4 packet; only the Ethernet type says otherwise.
  frames.push_back({cat({ethernet(0x86dd), ipv4(tcp(40000, 5432), client, server)}), {}});  // typed as IPv6
  return frames;
}

// What a capture file delivers through one read path: payload lengths, and
// the frame counts.
struct Delivery {
  std::vector<std::size_t> payloads;
  std::uint32_t captured = 0;
  std::map<std::string, std::uint32_t> decodeErrors;
  // Compares payloads, captured count and decode errors together, so a frame that passes the
  // filter but fails to decode still makes a difference.
  bool operator==(const Delivery&) const = default;
  // GoogleTest finds this friend by argument lookup and uses it to show both sides of a failed
  // comparison.
  friend void PrintTo(const Delivery& d, std::ostream* os) {
    *os << "payloads";
    for (auto n : d.payloads) *os << " " << n;
    *os << ", captured " << d.captured << ", decode errors";
    for (const auto& [k, v] : d.decodeErrors) *os << " " << k << "=" << v;
  }
};

enum class ReadPath { Allocless, Allocating, NextEx };

// Installs the expressions in order on a fresh handle, reads the file to its end through the
// chosen path and returns what came out. With an empty accepted list the library does the
// filtering.
Delivery readFiltered(const std::string& path, ReadPath how, const std::vector<std::string>& expressions,
                      const std::vector<Ipv4Endpoint>& accepted) {
  Delivery d;
  auto opened = Pcap::OpenOffline(path);
  EXPECT_TRUE(opened.ok());
  // Returns an empty result when the file does not open; the expectation above has already
  // recorded the failure.
  if (!opened) return d;
  Pcap& pcap = **opened;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    // Only the last expression gets the endpoints: earlier ones are replaced.
    auto set = pcap.Setfilter(expressions[i], i + 1 == expressions.size() ? accepted : std::vector<Ipv4Endpoint>{});
    EXPECT_TRUE(set.ok()) << expressions[i] << ": " << set.error().text();
  }
  auto take = [&](TcpPacket& p) {
    d.payloads.push_back(p.Payload.size());
    return false;
  };
  switch (how) {
    case ReadPath::Allocless:
      pcap.LoopWithCallbackAllocless(0, take);
      break;
    case ReadPath::Allocating:
      pcap.LoopWithCallback(0, take);
      break;
    case ReadPath::NextEx:
      for (;;) {
        auto [pkt, r] = pcap.NextEx2();
        // A negative result covers the end of the file. A result that is not negative but has no
        // packet is skipped, and reading goes on.
        if (r < 0) break;
        if (pkt) take(*pkt);
      }
      break;
  }
  auto st = pcap.Getstats();
  EXPECT_TRUE(st.ok());
  if (st) {
    d.captured = st->Captured;
    d.decodeErrors = st->DecodeErr;
  }
  return d;
}

TEST(PcapFile, FilterAppliedHereAgreesWithTheLibrary) {
  // A capture file given the endpoints its filter accepts applies the filter
  // itself; it must pass exactly the frames the library passes with the same
  // expression, through every read path.
  TempDir dir;
  const std::string path = dir.file("around.pcap");
  ASSERT_TRUE(writeCapture(path, kDltEthernet, framesAroundServer()));
  const std::string one = "(dst host 10.0.0.2 and dst port 5432) or (src host 10.0.0.2 and src port 5432)";
  const std::string two =
      "(dst port 5432 and (dst host 10.0.0.2 or dst host 10.0.0.8)) or (src port 5432 and (src host 10.0.0.2 or src "
      "host 10.0.0.8))";
  const Ipv4Endpoint server{{10, 0, 0, 2}, 5432}, second{{10, 0, 0, 8}, 5432};
  struct Case {
    const char* name;
    std::vector<std::string> expressions;
    std::vector<Ipv4Endpoint> accepted;
    std::vector<std::size_t> passed;  // payload lengths the library passes
  };
  // Frame 7 passes only with the vlan branch, because the tag shifts the headers behind it, and 15
  // only when the second server is listed. The frame with the false version passes the filters
  // too, but it shows in the captured count and not in these lengths.
  const Case cases[] = {
      {"one_server", {"ip proto \\tcp and (" + one + ")"}, {server}, {1, 2, 9, 10}},
      {"any_ip_version", {"tcp and (" + one + ")"}, {server}, {1, 2, 9, 10}},
      {"vlan_too",
       {"(ip proto \\tcp and (" + one + ")) or (vlan and (ip proto \\tcp and (" + one + ")))"},
       {server},
       {1, 2, 7, 9, 10}},
      {"two_servers", {"ip proto \\tcp and (" + two + ")"}, {server, second}, {1, 2, 9, 10, 15}},
      {"replaces_a_library_filter", {"tcp port 1", "ip proto \\tcp and (" + one + ")"}, {server}, {1, 2, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First checks the library itself against the written list, so that the comparison below has a
    // known reference.
    const Delivery library = readFiltered(path, ReadPath::Allocless, {c.expressions.back()}, {});
    EXPECT_EQ(library.payloads, c.passed);
    for (ReadPath how : {ReadPath::Allocless, ReadPath::Allocating, ReadPath::NextEx}) {
      SCOPED_TRACE(static_cast<int>(how));
      // Both sides use the same read path, since the paths name decode errors differently
      // ("unknown" in the allocating loop).
      EXPECT_EQ(readFiltered(path, how, c.expressions, c.accepted),
                readFiltered(path, how, {c.expressions.back()}, {}));
    }
  }
}

TEST(PcapFile, BatchHookRunsBetweenBatchesAndCountsKeepTheirMeaning) {
  TempDir dir;
  const std::string path = dir.file("long.pcap");
  std::vector<FileFrame> frames;
  // Frame number i carries i payload bytes, which lets the callback check that no frame is missing
  // or out of order.
  for (std::size_t i = 1; i <= 150; ++i) frames.push_back({segment(40000, 5432, i), {}});
  ASSERT_TRUE(writeCapture(path, kDltEthernet, frames));

  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.ok());
  // Records how many frames had been handled each time the hook ran.
  std::vector<std::size_t> seenAtBatchEnds;
  std::size_t seen = 0;
  EXPECT_EQ((*opened)->LoopWithCallbackAllocless(
                0,
                [&](TcpPacket& p) {
                  EXPECT_EQ(p.Payload.size(), ++seen);
                  return false;
                },
                [&] { seenAtBatchEnds.push_back(seen); }),
            0);
  EXPECT_EQ(seen, 150u);
  // Fewer entries would mean that the 150 frames were handled in one or two large batches.
  ASSERT_GE(seenAtBatchEnds.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seenAtBatchEnds.begin(), seenAtBatchEnds.end()));
  EXPECT_LT(seenAtBatchEnds.front(), 150u) << "the hook runs before the file ends";
  // The hook also runs after the last frames, so work held back for a batch is not left over at
  // the end.
  EXPECT_EQ(seenAtBatchEnds.back(), 150u);

  // A count limits the frames the filter passes, also when the filter is
  // applied here, and a callback still stops the loop.
  auto stoppedAt = [&](int count, bool ownFilter, int stopAt) {
    auto h = Pcap::OpenOffline(path);
    EXPECT_TRUE(h.ok());
    // An endpoint no frame has: the filter is applied here, by its program.
    std::vector<Ipv4Endpoint> accepted;
    if (ownFilter) accepted.push_back({{10, 0, 0, 99}, 1});
    // Every other frame: those with an even IPv4 total length.
    EXPECT_TRUE((*h)->Setfilter("ip[3] & 1 = 0 and dst port 5432", accepted).ok());
    std::vector<std::size_t> got;
    const int r = (*h)->LoopWithCallbackAllocless(count, [&](TcpPacket& p) {
      got.push_back(p.Payload.size());
      // A stopAt of 0 never matches, because the size is at least 1 here.
      return static_cast<int>(got.size()) == stopAt;
    });
    // The loop's return code goes in as the last element, so one comparison covers both the frames
    // and the way the loop ended.
    got.push_back(static_cast<std::size_t>(r));
    return got;
  };
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    // The limit of 3 counts passed frames: six are read to deliver 2, 4 and 6, and reaching the
    // limit returns 0.
    EXPECT_EQ(stoppedAt(3, own, 0), (std::vector<std::size_t>{2, 4, 6, 0}));
    // The negative code wraps when converted to an unsigned size, and the expected value gets the
    // same conversion.
    EXPECT_EQ(stoppedAt(0, own, 2), (std::vector<std::size_t>{2, 4, static_cast<std::size_t>(PCAP_ERROR_BREAK)}));
  }
}

TEST(PcapFile, CallbackStopsTheLoopAndCountLimitsIt) {
  TempDir dir;
  const std::string path = dir.file("five.pcap");
  std::vector<FileFrame> frames;
  for (int i = 0; i < 5; ++i) frames.push_back({segment(40000, 5432, i + 1), {}});
  ASSERT_TRUE(writeCapture(path, kDltEthernet, frames));

  auto stopped = Pcap::OpenOffline(path);
  ASSERT_TRUE(stopped.ok());
  int seen = 0;
  // The callback returns true on the second frame, which ends the loop with the break code.
  EXPECT_EQ((*stopped)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen == 2; }), PCAP_ERROR_BREAK);
  EXPECT_EQ(seen, 2);
  // The loop resumes where it stopped.
  EXPECT_EQ((*stopped)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen < 0; }), 0);
  EXPECT_EQ(seen, 5);

  auto counted = Pcap::OpenOffline(path);
  ASSERT_TRUE(counted.ok());
  seen = 0;
  (*counted)->LoopWithCallbackAllocless(3, [&](TcpPacket&) { return ++seen < 0; });
  // Two of the five frames stay unread when the limit is reached.
  EXPECT_EQ(seen, 3);
}

TEST(PcapFile, CallbackExceptionEndsTheLoopAndReachesTheCaller) {
  TempDir dir;
  const std::string path = dir.file("three.pcap");
  ASSERT_TRUE(
      writeCapture(path, kDltEthernet, {{segment(1, 2, 1), {}}, {segment(1, 2, 2), {}}, {segment(1, 2, 3), {}}}));
  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.ok());
  int seen = 0;
  // The exception comes out of the loop call itself. The lambda has to name its bool result, since
  // a body that only throws would be deduced as void.
  EXPECT_THROW((*opened)->LoopWithCallbackAllocless(0,
                                                    [&](TcpPacket&) -> bool {
                                                      ++seen;
                                                      throw std::runtime_error("decoder fault");
                                                    }),
               std::runtime_error);
  // No further frame is handed to the callback after the throw.
  EXPECT_EQ(seen, 1);
}

TEST(PcapFile, FiltersAndOpenErrors) {
  TempDir dir;
  const std::string path = dir.file("mixed.pcap");
  ASSERT_TRUE(writeCapture(path, kDltEthernet, mixedFrames()));
  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.ok());
  Pcap& pcap = **opened;
  EXPECT_EQ(pcap.FileName, path);

  // The expression lacks its port number. A failed filter returns the library's message, is not
  // added to Filters and leaves the handle usable for the next call.
  auto bad = pcap.Setfilter("tcp port");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos) << bad.error().text();
  EXPECT_TRUE(pcap.Filters.empty());

  auto good = pcap.Setfilter("tcp src port 5432");
  ASSERT_TRUE(good.ok()) << good.error().text();
  // The value returned on success is the size of the compiled program in instructions.
  EXPECT_GT(*good, 0u);
  EXPECT_EQ(pcap.Filters, std::vector<std::string>{"tcp src port 5432"});
  std::vector<std::uint16_t> sources;
  pcap.LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    sources.push_back(p.Source);
    return false;
  });
  // Of the five frames only the last one has source port 5432.
  EXPECT_EQ(sources, std::vector<std::uint16_t>{5432});

  struct Case {
    const char* name;
    std::string path;
    const char* text;
  };
  const std::string notPcap = dir.file("not.pcap");
  std::ofstream(notPcap) << "this is not a capture file\n";
  const Case cases[] = {
      {"missing", dir.file("missing.pcap"), "No such file"},
      {"not_a_capture", notPcap, "unknown file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Pcap::OpenOffline(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

// Why a capture could not be opened, in the words of the capture tools.
TEST(PcapFile, OpenFailuresInUserWords) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  const std::string good = dir.file("good.pcap");
  ASSERT_TRUE(writeCapture(good, kDltEthernet, mixedFrames()));
  const std::string gzipped = dir.file("good.pcap.gz");
  ASSERT_EQ(std::system(("gzip -c " + good + " >" + gzipped).c_str()), 0);
  const std::string unreadable = write("unreadable.pcap", "x");
  ::chmod(unreadable.c_str(), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* text;
  } cases[] = {
      {"gzip", gzipped, "not a capture file (gzip? use zcat)"},
      {"text", write("notes.pcap", "this is not a capture file\n"), "not a capture file (pcap or pcapng expected)"},
      {"empty", write("empty.pcap", ""), "not a capture file (the file is empty)"},
      {"missing", dir.file("missing.pcap"), "no such file"},
      {"unreadable", unreadable, ::geteuid() == 0 ? "" : "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.text == 0) continue;  // root reads any file
    auto r = Pcap::OpenOffline(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FileOpenFailureText(c.path, r.error().text()), c.text) << r.error().text();
  }
  struct LiveCase {
    int status;
    const char* text;
  } live[] = {
      {PCAP_ERROR_PERM_DENIED, "permission denied (need root or CAP_NET_RAW)"},
      {PCAP_ERROR_NO_SUCH_DEVICE, "no such device"},
      {PCAP_ERROR_IFACE_NOT_UP, "the interface is down"},
      {PCAP_ERROR, "Generic error (socket: Address family not supported)"},
  };
  for (const auto& c : live) {
    EXPECT_EQ(LiveOpenFailureText(c.status, "socket: Address family not supported"), c.text) << c.status;
  }
}

TEST(PcapFile, OtherLinkTypesOfFiles) {
  TempDir dir;
  Tcp t;
  t.payload = Bytes(6, 'q');
  // The same IPv4 packet follows each link header, so only the handling of that header differs
  // between the cases.
  const Bytes v4 = ipv4(t.bytes());
  struct Case {
    const char* name;
    int dlt;
    Bytes frame;
  };
  // The 2 in the null header is the address family AF_INET, and 0x0800 is the protocol number for
  // IPv4.
  const Case cases[] = {
      {"null", DLT_NULL, cat({null(2), v4})},
      {"linux_cooked", DLT_LINUX_SLL, cat({sll(0x0800), v4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(writeCapture(path, c.dlt, {{c.frame, {}}}));
    auto opened = Pcap::OpenOffline(path);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)->Datalink(), c.dlt);
    std::size_t payload = 0;
    (*opened)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      payload += p.Payload.size();
      return false;
    });
    EXPECT_EQ(payload, 6u);
  }
}

TEST(PcapHandle, ConfigurationErrors) {
  // Creating a handle needs no capture rights, so this test does not skip.
  auto created = Pcap::Create("lo");
  ASSERT_TRUE(created.ok()) << created.error().text();
  Pcap& pcap = **created;
  EXPECT_EQ(pcap.Device, "lo");  // no driver prefix on this platform
  // The link type is known only after activation, so the call returns an error code in its place.
  EXPECT_EQ(pcap.Datalink(), PCAP_ERROR_NOT_ACTIVATED);
  auto neg = pcap.SetBufferSize(-1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text(), "negative buffer size");
  ASSERT_TRUE(pcap.SetSnaplen(1500).ok());
  // A setting that is accepted is also stored in the public field of the same name.
  EXPECT_EQ(pcap.Snaplen, 1500);
  ASSERT_TRUE(pcap.SetTimeout(25).ok());
  EXPECT_EQ(pcap.Timeout, 25);
  ASSERT_TRUE(pcap.SetPromisc(0).ok());
  pcap.Close();
  pcap.Close();  // closing twice is harmless
  // A closed handle refuses settings with an error.
  EXPECT_FALSE(pcap.SetSnaplen(10).ok());
}

TEST(PcapDevices, ListingKeepsOnlyDevicesWithAddresses) {
  auto all = Pcap::FindAllDevs();
  ASSERT_TRUE(all.ok()) << all.error().text();
  // Guards against a listing without lo, for which the checks specific to it would simply not run.
  bool sawLoopback = false;
  for (const auto& d : *all) {
    SCOPED_TRACE(d.Name);
    EXPECT_FALSE(d.Name.empty());
    EXPECT_FALSE(d.Addresses.empty());
    EXPECT_NE(d.Name, "any");  // the pseudo-device has no address
    EXPECT_TRUE(d.Flags & kIfaceUp);
    if (d.Name != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(d.Flags & kIfaceLoopback);
    EXPECT_EQ(d.HardwareAddr, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
    bool v4 = false;
    // The device may have several addresses in any order, so one match is enough.
    for (const auto& a : d.Addresses) v4 |= a.toString() == "127.0.0.1";
    EXPECT_TRUE(v4);
  }
  EXPECT_TRUE(sawLoopback);

  // IPv6 loopback address, when the kernel has IPv6 on lo.
  std::ifstream inet6("/proc/net/if_inet6");
  std::string line;
  // Stays false when the file is missing or has no line for ::1, written there as 32 hex digits,
  // and the IPv6 check is then left out.
  bool loHasV6 = false;
  while (std::getline(inet6, line)) loHasV6 |= line.starts_with("00000000000000000000000000000001");
  if (loHasV6) {
    bool v6 = false;
    for (const auto& d : *all) {
      for (const auto& a : d.Addresses) v6 |= d.Name == "lo" && a.toString() == "::1";
    }
    EXPECT_TRUE(v6);
  }

  auto lo = Pcap::FindOneDev("lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(lo->Name, "lo");
  auto none = Pcap::FindOneDev("bf-no-such-dev0");
  ASSERT_FALSE(none.ok());
  // A name that is not found is reported as EOF, not as a system error.
  EXPECT_TRUE(none.isEof());
}

TEST(PcapDevices, SocketAddressFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x0A000001);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  // Only the family is set, since an unsupported family is refused and no address is expected.
  sockaddr_storage packet{};
  packet.ss_family = AF_PACKET;

  auto a = getNetAddr(reinterpret_cast<const sockaddr*>(&v4));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->toString(), "10.0.0.1");
  auto b = getNetAddr(reinterpret_cast<const sockaddr*>(&v6));
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->isIPv4());
  EXPECT_EQ(b->toString(), "2001:db8::1");
  auto c = getNetAddr(reinterpret_cast<const sockaddr*>(&packet));
  ASSERT_FALSE(c.ok());
  // On Linux AF_PACKET has the value 17.
  EXPECT_EQ(c.error().text(), "Unsupported address type 17");
}

}  // namespace
}  // namespace bf::capture
