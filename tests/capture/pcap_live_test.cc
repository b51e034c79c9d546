#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/pcap.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace bf::capture {
namespace {

// Live captures need CAP_NET_RAW; these tests skip without it.
bool canCaptureOnLoopback() {
  // Goes as far as Activate, because creating a handle does not yet open the device and so proves
  // nothing about rights.
  auto p = Pcap::Create("lo");
  return p.ok() && (*p)->Activate().ok();
}

TEST(PcapLive, OpenSequenceAndItsFailures) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  bf::testing::LogCapture logs;

  auto live = customPcapOpenLive("lo", 1 << 20, 65535, 0);
  ASSERT_TRUE(live.ok()) << live.error().text();
  EXPECT_EQ((*live)->Timeout, 10);  // never below 10 ms
  EXPECT_EQ((*live)->Snaplen, 65535);
  EXPECT_EQ((*live)->Promisc, 0);
  EXPECT_EQ((*live)->Datalink(), kDltEthernet);
  // Settings are refused once the handle is active.
  auto late = (*live)->SetSnaplen(100);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "(errnum=-4)");

  auto missing = customPcapOpenLive("bf-no-such-dev0", 1 << 20, 65535, 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no such device");
  auto negative = customPcapOpenLive("lo", -1, 65535, 100);
  ASSERT_FALSE(negative.ok());

  bool activateLine = false, bufferLine = false;
  for (const auto& l : logs.lines()) {
    activateLine |=
        l.find("[WARN]") != std::string::npos && l.find("Activate failed: (errnum=-5)") != std::string::npos;
    bufferLine |= l.find("SetBufferSize failed: negative buffer size") != std::string::npos;
  }
  EXPECT_TRUE(activateLine);
  EXPECT_TRUE(bufferLine);
}

// A TCP exchange on 127.0.0.1 between a listener and a client of this process.
struct LoopbackExchange {
  int listener = -1;
  std::uint16_t port = 0;

  // The port is left at zero in the bind call, so the kernel picks a free one; getsockname then
  // reads it back for the filter and the client.
  LoopbackExchange() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackExchange() { close(listener); }

  // Plays both ends on one thread. This works because the kernel completes the handshake through
  // the listen backlog, so connect returns before accept is called.
  void send(const std::string& text) const {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int s = accept(listener, nullptr, nullptr);
      (void)::send(c, text.data(), text.size(), 0);
      // The server side reads the data before closing, since closing a socket with unread data
      // would reset the connection.
      char buf[256];
      (void)recv(s, buf, sizeof buf, 0);
      close(s);
    }
    close(c);
  }
};

TEST(PcapLive, LoopbackTrafficReachesTheCallbackAndStatsCountIt) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  LoopbackExchange ex;
  auto live = customPcapOpenLive("lo", 1 << 20, 65535, 10);
  ASSERT_TRUE(live.ok()) << live.error().text();
  Pcap& pcap = **live;
  // The filter names the port without a direction, so both sides of the exchange are captured.
  ASSERT_TRUE(pcap.Setfilter("tcp port " + std::to_string(ex.port)).ok());

  std::thread client([&] {
    // The delay gives the loop time to start before the traffic is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ex.send("hello loopback");
  });
  // Safety net: a capture that never sees the data still ends.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    // Waits at most 100 times 50 ms, which is five seconds. BreakLoop also runs after a normal
    // end, where it does no harm because the loop is not entered again.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pcap.BreakLoop();
  });
  // Statistics are read by another task while the loop runs.
  std::thread sampler([&] {
    while (!done) {
      auto st = pcap.Getstats();
      EXPECT_TRUE(st.ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string seen;
  bool sawSyn = false;
  pcap.LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    sawSyn |= (p.Flags & kTcpSyn) != 0 && p.Dest == ex.port;
    if (p.Dest == ex.port && !p.Payload.empty()) {
      // The bytes are copied because the packet record is reused and its payload is only a view in
      // this loop.
      seen.assign(p.Payload.begin(), p.Payload.end());
      EXPECT_EQ(p.GetDst(), "127.0.0.1:" + std::to_string(ex.port));
      EXPECT_FALSE(p.Timestamp.isZero());
      return true;
    }
    return false;
  });
  // Must come before the joins: the sampler leaves its loop only on this flag, and the guard would
  // otherwise wait out its five seconds.
  done = true;
  client.join();
  guard.join();
  sampler.join();
  EXPECT_TRUE(sawSyn);
  EXPECT_EQ(seen, "hello loopback");
  auto st = pcap.Getstats();
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The handshake takes three segments and the data one, so at least four were captured.
  EXPECT_GE(st->Captured, 4u);
  // The kernel also counts packets that were queued but not yet read when the loop stopped, so its
  // number can be the larger one.
  EXPECT_GE(st->Received, st->Captured);
  EXPECT_TRUE(st->DecodeErr.empty());
}

TEST(PcapLive, BreakLoopFromAnotherThreadEndsAnIdleCapture) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  auto live = customPcapOpenLive("lo", 1 << 20, 65535, 1000);
  ASSERT_TRUE(live.ok());
  // No traffic is expected to match this filter, so only the break can end the loop.
  ASSERT_TRUE((*live)->Setfilter("tcp port 9 and host 127.0.0.254").ok());
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*live)->BreakLoop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*live)->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; }), PCAP_ERROR_BREAK);
  breaker.join();
  // Five seconds is well above the 100 ms delay plus the 1000 ms read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PcapLive, BatchHookRunsOnceTheFramesAreHandledWithoutWaitingForMore) {
  // Work held back per batch must not wait for a later frame: one datagram,
  // and nothing after it, is enough for the hook to run.
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Deriving the port from the process id gives a value from 20000 to 39999 and makes a clash
  // between parallel runs unlikely.
  to.sin_port = htons(static_cast<std::uint16_t>(20000 + getpid() % 20000));
  auto live = customPcapOpenLive("lo", 1 << 20, 65535, 10);
  ASSERT_TRUE(live.ok());
  Pcap& pcap = **live;
  ASSERT_TRUE(pcap.Setfilter("udp and dst port " + std::to_string(ntohs(to.sin_port))).ok());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  // The loop returns the same code whether the hook or the guard breaks it, so this flag tells the
  // two apart.
  std::atomic<bool> guardBroke{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) guardBroke = true;
    pcap.BreakLoop();
  });
  bool hookSawIt = false;
  const int r = pcap.LoopWithCallbackAllocless(
      0, [](TcpPacket&) { return false; },
      [&] {
        // The hook can run before a frame has arrived, so it looks at the count first, and it
        // breaks the loop only once.
        if (pcap.capturedCount() >= 1 && !hookSawIt) {
          hookSawIt = true;
          pcap.BreakLoop();
        }
      });
  done = true;
  sender.join();
  guard.join();
  close(sock);
  EXPECT_EQ(r, PCAP_ERROR_BREAK);
  EXPECT_TRUE(hookSawIt);
  EXPECT_FALSE(guardBroke.load()) << "the hook ran only when the loop was stopped from outside";
}

TEST(PcapLive, FilterTheKernelRefusesIsLoggedAndAppliedHere) {
  // Over 4096 instructions the kernel refuses a socket filter; the library
  // would then print its warning to standard error. The agent's log says so
  // instead, and the filter still holds.
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // The offset of 7 keeps this port different from the one in the previous test, which runs in the
  // same process.
  const auto port = static_cast<std::uint16_t>(20000 + (getpid() + 7) % 20000);
  // A sum of 1500 frame bytes is never a million, but the optimiser cannot
  // know: five instructions a term that it keeps.
  std::string sum = "ether[0]";
  // Offsets stay below 40, inside the 43 bytes of the datagram's frame (14 Ethernet, 20 IPv4, 8
  // UDP, 1 data). A load past the end would make the filter reject the frame. The sum is at most
  // 1500 times 255, or 382500, so the comparison with a million holds.
  for (int i = 1; i < 1500; ++i) sum += "+ether[" + std::to_string(i % 40) + "]";
  const std::string filter = "udp and dst port " + std::to_string(port) + " and " + sum + " != 1000000";
  auto live = customPcapOpenLive("lo", 1 << 20, 65535, 10);
  ASSERT_TRUE(live.ok());
  Pcap& pcap = **live;
  bf::testing::LogCapture logs;
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, since this is where the library would
  // print.
  auto installed = pcap.Setfilter(filter);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  // Setfilter returns the instruction count; the test means something only when it is over the
  // kernel's limit.
  ASSERT_GT(*installed, 4096u);
  EXPECT_EQ(stderrText, "");
  EXPECT_TRUE(logs.contains("[WARN]"));
  EXPECT_TRUE(logs.contains("capture filter on lo (" + std::to_string(*installed) +
                            " instructions) is refused by the kernel (Invalid argument): filtering in the agent"))
      << logs.text();

  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto other = static_cast<std::uint16_t>(port + 1);
    // The three datagrams to the neighbouring port go first, so the filter has to discard them
    // before the one that counts.
    for (const std::uint16_t to : {other, other, other, port}) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(to);
      (void)sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  });
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pcap.BreakLoop();
  });
  pcap.LoopWithCallbackAllocless(
      0, [](TcpPacket&) { return false; },
      [&] {
        if (pcap.capturedCount() >= 1) pcap.BreakLoop();
      });
  done = true;
  sender.join();
  guard.join();
  close(sock);
  EXPECT_EQ(pcap.capturedCount(), 1u) << "only the datagram to the filtered port passes";
}

TEST(PcapLive, DumpToolPrintsLiveTrafficUntilInterrupted) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "no capture rights on lo";
  LoopbackExchange ex;
  bf::testing::TempDir dir;
  const std::string outPath = dir.path() + "/out.txt";
  const std::string tool = std::string(BF_BINARY_DIR) + "/tools/bf-pcap-dump/bf-pcap-dump";
  // The file receives both output streams: segments are printed to standard output and the totals
  // to standard error.
  bf::testing::ChildProcess dump({tool, "--device", "lo", "--filter", "tcp port " + std::to_string(ex.port)}, outPath);
  const auto readOut = [&] { return bf::testing::readWhole(outPath); };
  // The tool prints nothing before the first segment: send until it shows one
  // (it may still be opening the device), for at most ten seconds.
  for (int i = 0; i < 50 && readOut().find(" len 4\n") == std::string::npos; ++i) {
    ex.send("ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // An interrupt is a normal way to end the tool, so it must exit with 0 after printing its
  // totals.
  const int status = dump.stop(SIGINT);
  // Read again after the stop, because the totals appear only at the end.
  const std::string out = readOut();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("> 127.0.0.1:" + std::to_string(ex.port) + " "), std::string::npos) << out;
  EXPECT_NE(out.find(" len 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("frames: "), std::string::npos) << out;
  EXPECT_NE(out.find("received: "), std::string::npos) << out;
}

}  // namespace
}  // namespace bf::capture
