#pragma once

// IP address predicates and conversions, and the TCP endpoint (address and
// port) the bindings resolve to.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/pcap.h"

namespace bf::tcp {

/// A TCP endpoint: address and port.
struct TcpAddr {
  capture::IpAddress IP;
  uint16_t Port = 0;

  /// "10.0.0.5:5432" or "[2001:db8::1]:5432".
  std::string toString() const;
  bool operator==(const TcpAddr&) const = default;
};

capture::IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
/// ::1
capture::IpAddress v6Loopback();
/// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool isMapped(const capture::IpAddress& ip);
/// The 4-byte form of an IPv4 or IPv4-mapped address.
std::optional<capture::IpAddress> to4(const capture::IpAddress& ip);
bool isUnspecified(const capture::IpAddress& ip);
bool isLoopbackAddr(const capture::IpAddress& ip);
bool isLinkLocalUnicast(const capture::IpAddress& ip);
bool isMulticast(const capture::IpAddress& ip);
bool isLinkLocalMulticast(const capture::IpAddress& ip);
/// Neither unspecified, loopback, multicast, link-local nor the IPv4 broadcast address.
bool isGlobalUnicast(const capture::IpAddress& ip);
/// An IPv4 or IPv6 address in text form; a "/prefix" suffix is ignored.
std::optional<capture::IpAddress> parseIp(std::string_view text);
/// The address of an AF_INET or AF_INET6 socket address.
std::optional<capture::IpAddress> fromSockaddr(const sockaddr* sa);
/// The number of bits set in a netmask.
int prefixLength(const sockaddr* mask);

}  // namespace bf::tcp
