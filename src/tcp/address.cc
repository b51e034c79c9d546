/*
 * Classifies, parses and converts IP addresses held as a byte array in network order with a size
 * of 4 or 16. Most predicates first pass the address through to4, so that an IPv4-mapped IPv6
 * address is judged by IPv4 rules, and fall back to the IPv6 prefix test. The parsing and socket
 * functions return nothing for input that is neither IPv4 nor IPv6.
 */
#include "tcp/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace bf::tcp {

using capture::IpAddress;

IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.size = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress v6Loopback() {
  IpAddress ip;
  ip.size = 16;
  // Only the last byte is set, so this relies on a new IpAddress starting with zeroed bytes.
  ip.bytes[15] = 1;
  return ip;
}

bool isMapped(const IpAddress& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size == 16 && std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
}

// The 4-byte form of an IPv4 or IPv4-mapped address.
std::optional<IpAddress> to4(const IpAddress& ip) {
  if (ip.size == 4) return ip;
  if (isMapped(ip)) return v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
  return std::nullopt;
}

bool isUnspecified(const IpAddress& ip) {
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + ip.size, [](uint8_t b) { return b == 0; });
}

bool isLoopbackAddr(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] == 127;
  return ip == v6Loopback();
}

bool isLinkLocalUnicast(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] == 169 && a->bytes[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match (0xbf &
  // 0xc0 = 0x80).
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool isMulticast(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] >= 224 && a->bytes[0] <= 239;
  return ip.bytes[0] == 0xff;
}

bool isLinkLocalMulticast(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] == 224 && a->bytes[1] == 0 && a->bytes[2] == 0;
  // The low four bits of the second byte are the scope, so both ff02::1 and ff12::1 match.
  return ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x02;
}

bool isGlobalUnicast(const IpAddress& ip) {
  if (auto a = to4(ip)) {
    if (a->bytes[0] == 255 && a->bytes[1] == 255 && a->bytes[2] == 255 && a->bytes[3] == 255) return false;
  }
  return !isUnspecified(ip) && !isLoopbackAddr(ip) && !isMulticast(ip) && !isLinkLocalUnicast(ip);
}

std::optional<IpAddress> parseIp(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, substr takes the whole text. The copy supplies the terminating null that
  // inet_pton needs.
  const std::string s(text.substr(0, slash));
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    ip.size = 4;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.size = 16;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

int prefixLength(const sockaddr* mask) {
  auto ip = fromSockaddr(mask);
  if (!ip) return 0;
  int n = 0;
  for (int i = 0; i < ip->size; ++i) n += __builtin_popcount(ip->bytes[i]);
  return n;
}

std::string TcpAddr::toString() const {
  if (IP.size == 16 && !isMapped(IP)) return "[" + IP.toString() + "]:" + std::to_string(Port);
  return IP.toString() + ":" + std::to_string(Port);
}

}  // namespace bf::tcp
