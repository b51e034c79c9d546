#include <string>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "socket_helpers.h"
#include "transport/sender.h"

namespace bf::transport {
namespace {

using testing::TempDir;
using testing::UdpListener;
using testing::UnixListener;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(NewClient, ChoosesTheTransportByNetworkAndAddress) {
  auto udp = NewClient("auto", "127.0.0.1:8034");
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  EXPECT_TRUE((*udp)->IsPacketOriented());
  auto unix = NewClient("auto", "/nonexistent/dir/ipc.gob");
  ASSERT_TRUE(unix.ok());
  EXPECT_FALSE((*unix)->IsPacketOriented());
  EXPECT_TRUE(NewClient("udp6", "[::1]:8034").ok());
  EXPECT_TRUE(NewClient("udp4", "localhost:8034").ok());
  EXPECT_FALSE(NewClient("udp", "127.0.0.1").ok());               // no port
  EXPECT_FALSE(NewClient("udp4", "[::1]:8034").ok());             // wrong family
  EXPECT_FALSE(NewClient("udp", "no-such-host.invalid:1").ok());  // does not resolve
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
}

TEST(NewClient, DummyClientCollectsLines) {
  auto c = NewClient("whatever", kDummyClientAddress);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->IsPacketOriented());
  (void)(*c)->Write(bytes("a 1 c"));
  (void)(*c)->Write(bytes("b 2 c\n"));
  EXPECT_EQ(DummyClientBufferForTest(), "a 1 c\nb 2 c\n");
  auto again = NewClient("auto", kDummyClientAddress);  // a new client empties the buffer
  EXPECT_EQ(DummyClientBufferForTest(), "");
}

TEST(UdpClient, SendsOneDatagramPerWrite) {
  UdpListener l;
  auto c = NewClient("auto", l.address());
  ASSERT_TRUE(c.ok());
  auto w = (*c)->Write(bytes("hello"));
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.written, 5u);
  (void)(*c)->Write(bytes("world!"));
  const auto got = l.receive(std::chrono::milliseconds(200));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "hello");
  EXPECT_EQ(std::string(got[1].bytes.begin(), got[1].bytes.end()), "world!");
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write(bytes("x")).status.ok());
}

TEST(UnixClient, ConnectsOnWriteAndReconnectsAfterReset) {
  TempDir dir;
  const std::string path = dir.path() + "/ipc.gob";
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c.ok());
  // Nobody listens yet.
  auto w = (*c)->Write({});
  ASSERT_FALSE(w.status.ok());
  EXPECT_EQ(w.status.error().text(), "UnixClient.Write: cannot connect");
  {
    UnixListener l(path);
    EXPECT_TRUE((*c)->Write({}).status.ok());  // an empty write just connects
    EXPECT_EQ((*c)->Write(bytes("abc")).written, 3u);
    (*c)->Reset();
    EXPECT_EQ((*c)->Write(bytes("def")).written, 3u);
    const auto got = l.receive(std::chrono::milliseconds(200));
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
  }
  // The listener is gone: the next writes fail and the client forgets the connection.
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) failed = !(*c)->Write(bytes("x")).status.ok();
  EXPECT_TRUE(failed);
  EXPECT_FALSE((*c)->Write(bytes("x")).status.ok());
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ((*c)->Write(bytes("x")).status.error().text(), "UnixClient.Write: closed");
}

}  // namespace
}  // namespace bf::transport
