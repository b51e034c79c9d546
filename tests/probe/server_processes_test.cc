// The server's processes and sockets as /proc shows them.

#include "probe/server_processes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bf::probe {
namespace {

TEST(ProcNetTcp, EndpointsStatesAndInodes) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 6298 1 0\n"
      "   1: 0100007F:1538 0200007F:9C40 01 00000000:00000000 00:00000000 00000000   101        0 7001 1 0\n";
  const auto e = ParseProcNetTcp(v4, false);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].state, 10);
  EXPECT_EQ(e[1].state, 1);
  EXPECT_EQ(e[1].inode, 7001u);
  EXPECT_EQ(e[1].local.toTcpAddr().toString(), "127.0.0.1:5432");
  EXPECT_EQ(e[1].remote.toTcpAddr().toString(), "127.0.0.2:40000");
  // The segment's address word is the kernel's printed word.
  EXPECT_EQ(e[1].remote.addr[0], 0x0200007Fu);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1538 0000000000000000FFFF00000100007F:9C41 01 00000000:00000000 "
      "00:00000000 00000000   101        0 8001 1 0\n";
  const auto f = ParseProcNetTcp(v6, true);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].local.toTcpAddr().toString(), "[::1]:5432");
  // An IPv4 client of an IPv6 socket is an IPv4 connection.
  EXPECT_TRUE(f[0].remote.ipv4);
  EXPECT_EQ(f[0].remote.toTcpAddr().toString(), "127.0.0.1:40001");
}

TEST(Bindings, AnyAddressExactAddressAndPort) {
  const auto binds = ParseBindAddrs({"0:5432", "10.0.0.5:6432", "[::1]:7432"});
  ASSERT_TRUE(binds);
  Endpoint e;
  e.addr[0] = 0x0100007f;
  e.port = 5432;
  EXPECT_TRUE(MatchesBindings(e, *binds));
  e.port = 6432;
  EXPECT_FALSE(MatchesBindings(e, *binds));
  e.addr[0] = 0x0500000a;
  EXPECT_TRUE(MatchesBindings(e, *binds));
  Endpoint v6;
  v6.ipv4 = false;
  v6.addr[3] = 0x01000000;
  v6.port = 7432;
  EXPECT_TRUE(MatchesBindings(v6, *binds));
  EXPECT_FALSE(ParseBindAddrs({"localhost"}));
}

TEST(Processes, OwnSocketsAreFound) {
  // This process listens on a loopback port: its own descriptors show it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bool found = false;
  for (const auto& s : ProcessSockets(::getpid())) {
    found |= s.state == 10 && s.local.port == ntohs(a.sin_port);
  }
  ::close(fd);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace bf::probe
