// Shows that decoding and the allocation-free capture loop allocate nothing per
// frame: operator new is replaced by a counting version for this test binary.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "capture/corpus.h"
#include "capture/frames.h"
#include "capture/pcap.h"
#include "capture/pkt.h"

namespace {
std::atomic<std::uint64_t> gNewCalls{0};
}

// Counts every allocation; the memory itself comes from malloc, so the
// matching deletes free it.
void* operator new(std::size_t n) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that the replaced operator new above is malloc-based.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace bf::capture {
namespace {

using namespace bf::capture::testing;

TEST(CaptureAllocations, DecodingAllocatesNothing) {
  Tcp t;
  t.payload = Bytes(100, 'z');
  const Bytes v4 = cat({ethernet(0x0800, {0x8100}), ipv4(t.bytes())});
  const Bytes v6 =
      cat({sll(0x86DD), ipv6(t.bytes(), v6addr({1, 0, 0, 0, 0, 0, 0, 1}), v6addr({1, 0, 0, 0, 0, 0, 0, 2}))});
  const Bytes bad = cat({ethernet(0x0806), Bytes(40, 0)});
  const pcap_pkthdr h4 = header(v4.size()), h6 = header(v6.size()), hb = header(bad.size());
  TcpPacket pkt;
  const std::uint64_t before = gNewCalls.load();
  std::size_t payload = 0;
  for (int i = 0; i < 10000; ++i) {
    if (NewPacketAllocless(h4, v4.data(), kDltEthernet, pkt) == PktDecodeStatus::Ok) payload += pkt.Payload.size();
    if (NewPacketAllocless(h6, v6.data(), kDltLinuxSll, pkt) == PktDecodeStatus::Ok) payload += pkt.Payload.size();
    if (NewPacketAllocless(hb, bad.data(), kDltEthernet, pkt) == PktDecodeStatus::Ok) payload += 1;
  }
  EXPECT_EQ(gNewCalls.load() - before, 0u);
  EXPECT_EQ(payload, 2u * 10000 * 100);
}

TEST(CaptureAllocations, AllocationFreeLoopOverARealCapture) {
  const auto captures = corpusCaptures();
  ASSERT_TRUE(captures.count("b1-pgbench-simple"));
  auto opened = Pcap::OpenOffline(captures.at("b1-pgbench-simple"));
  ASSERT_TRUE(opened.ok());
  std::uint64_t frames = 0;
  std::uint64_t inLoop = 0;
  LoopCallback cb = [&](TcpPacket&) {
    ++frames;
    return false;
  };
  const std::uint64_t before = gNewCalls.load();
  (*opened)->LoopWithCallbackAllocless(0, cb);
  inLoop = gNewCalls.load() - before;
  // Handing the callback to the loop may copy it once; nothing is allocated per frame.
  EXPECT_LE(inLoop, 1u);
  EXPECT_GT(frames, 10000u);
}

}  // namespace
}  // namespace bf::capture
