#include "tcp/netdevice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "common/format.h"
#include "log/log.h"
#include "tcp/ps.h"

namespace bf::tcp {

using capture::Interface;
using capture::IpAddress;

namespace {

constexpr std::string_view kTestDevice = "BFtestDEV";

std::mutex testDevicesMu;
std::optional<std::vector<Interface>> testDevices;

Result<std::vector<Interface>> listDevices() {
  {
    std::lock_guard<std::mutex> lock(testDevicesMu);
    if (testDevices) return *testDevices;
  }
  return capture::Pcap::FindAllDevs();
}

std::string flagsText(uint32_t flags) {
  std::string out;
  if (flags & capture::kIfaceUp) out = "up";
  if (flags & capture::kIfaceLoopback) out += out.empty() ? "loopback" : "|loopback";
  return out;
}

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
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool isMulticast(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] >= 224 && a->bytes[0] <= 239;
  return ip.bytes[0] == 0xff;
}

bool isLinkLocalMulticast(const IpAddress& ip) {
  if (auto a = to4(ip)) return a->bytes[0] == 224 && a->bytes[1] == 0 && a->bytes[2] == 0;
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

/// One operating-system interface with its addresses in CIDR text.
struct OsInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<std::string> addrs;
};

Result<std::vector<OsInterface>> osInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error(std::string(std::strerror(errno)));
  std::vector<OsInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto found = std::find_if(out.begin(), out.end(), [&](const OsInterface& o) { return o.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back(OsInterface{it->ifa_name, it->ifa_flags, {}});
      found = out.end() - 1;
    }
    if (auto ip = fromSockaddr(it->ifa_addr)) {
      found->addrs.push_back(ip->toString() + "/" + std::to_string(prefixLength(it->ifa_netmask)));
    }
  }
  freeifaddrs(list);
  return out;
}

std::string osFlagsText(unsigned flags) {
  std::vector<std::string> parts;
  if (flags & IFF_UP) parts.emplace_back("up");
  if (flags & IFF_BROADCAST) parts.emplace_back("broadcast");
  if (flags & IFF_LOOPBACK) parts.emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) parts.emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) parts.emplace_back("multicast");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

std::once_flag interfaceReportOnce;
std::once_flag listingNoticeOnce;

void interfaceReport() {
  auto devs = listDevices();
  if (!devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warn("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const auto& d : *devs)
      line += format(" <Iface: %s Flags: %s Addrs: %v>", d.Name, flagsText(d.Flags), d.Addresses);
    log::Print(line);
  }
  auto ifs = osInterfaces();
  if (!ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error());
  } else if (ifs->empty()) {
    log::Warn("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const auto& d : *ifs)
      line += format(" <Iface: %s Flags: %s Addrs: %v>", d.name, osFlagsText(d.flags), d.addrs);
    log::Print(line);
  }
}

/// Addresses of a capture device that can carry watched traffic.
struct Sniffable {
  std::vector<IpAddress> addrs;
  bool isLoopback = false;
};

Sniffable sniffableAddresses(std::string_view device, bool ipv6, bool quiet) {
  Sniffable out;
  auto devs = listDevices();
  const Interface* dev = nullptr;
  if (devs) {
    for (const auto& d : *devs) {
      if (d.Name == device) {
        dev = &d;
        break;
      }
    }
  }
  if (dev == nullptr) {
    if (!quiet) log::Println("no iface matches", device);
    return out;
  }
  out.isLoopback = (dev->Flags & capture::kIfaceLoopback) != 0;
  if (dev->Addresses.empty()) {
    if (!quiet) log::Printf("iface %s has no addr", device);
    return out;
  }
  bool localhost = false;
  for (const auto& ip : dev->Addresses) {
    const std::string text = ip.toString();
    if (out.isLoopback && (text == "0.0.0.0" || text.rfind("169.254.", 0) == 0)) {
      localhost = true;
      continue;
    }
    if (isLinkLocalUnicast(ip) || isLinkLocalMulticast(ip) || isMulticast(ip) || isUnspecified(ip)) continue;
    out.addrs.push_back(ip);
  }
  if (localhost) {
    if (!quiet) log::Printf("iface %s will be used to sniff localhost", device);
    out.addrs.push_back(v4(127, 0, 0, 1));
    if (ipv6) out.addrs.push_back(v6Loopback());
  }
  if (out.addrs.empty()) {
    if (!quiet) log::Printf("iface %s does not have sniffable addresses: %v", device, dev->Addresses);
  } else if (!quiet) {
    log::Printf("iface %s has addr: %v", device, out.addrs);
  }
  return out;
}

// Resolves a bind string as a TCP endpoint (host names through the system
// resolver, IPv4 preferred).
Result<TcpAddr> resolveTcpAddr(const std::string& bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  std::string host = bind.substr(0, colon);
  const std::string portText = bind.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) return Error("invalid port " + portText);
  TcpAddr out;
  out.Port = static_cast<uint16_t>(port);
  if (host.empty() || host == "0") {
    out.IP = v4(0, 0, 0, 0);
    return out;
  }
  if (auto ip = parseIp(host)) {
    out.IP = *ip;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(gai_strerror(rc));
  std::optional<IpAddress> chosen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ip = fromSockaddr(ai->ai_addr);
    if (!ip) continue;
    if (!chosen || (ip->isIPv4() && !chosen->isIPv4())) chosen = ip;
  }
  freeaddrinfo(res);
  if (!chosen) return Error("no suitable address found");
  out.IP = *chosen;
  return out;
}

}  // namespace

std::string TcpAddr::toString() const {
  if (IP.size == 16 && !isMapped(IP)) return "[" + IP.toString() + "]:" + std::to_string(Port);
  return IP.toString() + ":" + std::to_string(Port);
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const auto& b : Binds) {
    if (b.Port != Binds.front().Port) return -1;
  }
  return Binds.front().Port;
}

std::string Netdevice::String() const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) binds += " | ";
    binds += Binds[i].toString();
  }
  return format("%s(%s%s)", Name, flags, binds);
}

void SetDeviceListForTest(std::optional<std::vector<Interface>> devices) {
  std::lock_guard<std::mutex> lock(testDevicesMu);
  testDevices = std::move(devices);
}

Result<std::vector<std::string>> NetworkDevices() {
  std::call_once(listingNoticeOnce, [] { log::Print("Using pcap package to list network interfaces"); });
  auto devs = listDevices();
  if (!devs) return Error(format("Cannot list network interfaces: %v", devs.error()));
  std::vector<std::string> names;
  for (const auto& d : *devs) {
    // The capture library also lists pseudo-devices ("any", "nflog", ...);
    // only the interfaces themselves, real adapters and loopback, are
    // watched.
    const bool up = (d.Flags & capture::kIfaceUp) != 0;
    const bool monitored = up && d.Name != "any" && !d.Addresses.empty();
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>", monitored ? "Monitoring" : "Ignoring", d.Name,
                flagsText(d.Flags), d.Description, d.Addresses);
    if (monitored) names.push_back(d.Name);
  }
  if (names.empty()) return Error("No valid network interfaces detected");
  return names;
}

Netdevice DenormalizeBindings(std::string_view binds, bool ipv6, bool quiet, std::string_view device) {
  Netdevice out;
  out.Name = std::string(device);
  if (!quiet) log::Printf("bindingscsv %s iface %s", binds, device);

  std::vector<IpAddress> devAddrs;
  if (device == kTestDevice) {
    devAddrs = {v4(127, 0, 0, 1), v6Loopback()};
    if (!quiet) log::Printf("testing device addr: %v", devAddrs);
  } else if (device == "any") {
    auto ifs = osInterfaces();
    if (ifs) {
      for (const auto& i : *ifs) {
        for (const auto& a : i.addrs) {
          if (auto ip = parseIp(a)) devAddrs.push_back(*ip);
        }
      }
    }
    if (!ifs || devAddrs.empty()) {
      const std::string why = ifs ? std::string("no interface addresses") : ifs.error().text();
      Error err(format("iface %s error retrieving addresses: %s", device, why));
      if (!quiet) log::Warn(err.text());
      out.Err = err;
      return out;
    }
    if (!quiet) log::Printf("iface %s addresses: %v", device, devAddrs);
  } else {
    Sniffable s = sniffableAddresses(device, ipv6, quiet);
    out.IsLoopback = s.isLoopback;
    if (s.addrs.empty()) return out;
    devAddrs = std::move(s.addrs);
  }

  bool hasV4 = false;
  bool hasV6 = false;
  for (const auto& ip : devAddrs) {
    if (ip.isIPv4()) {
      hasV4 = true;
    } else {
      hasV6 = true;
      if (isUnspecified(ip)) hasV4 = true;
    }
  }
  if (!hasV4 && !hasV6) {
    Error err(format("iface %s does not support IPv4 nor IPv6", device));
    if (!quiet) log::Print(err.text());
    out.Err = err;
    return out;
  }

  std::vector<TcpAddr> found;
  size_t start = 0;
  while (start <= binds.size()) {
    auto comma = binds.find(',', start);
    if (comma == std::string_view::npos) comma = binds.size();
    const std::string bind(binds.substr(start, comma - start));
    start = comma + 1;
    if (bind.empty()) continue;
    auto resolved = resolveTcpAddr(bind);
    if (!resolved) {
      if (!quiet) log::Warnf("Unable to resolve TCP address %s: %s", bind, resolved.error());
      continue;
    }
    TcpAddr addr = *resolved;
    bool bindIsV4 = false;
    if (auto a4 = to4(addr.IP)) {
      addr.IP = *a4;
      if (!hasV4) {
        if (!quiet) log::Println("ResolveTCPAddr", bind, "=>", addr, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      if (!quiet) log::Println("ResolveTCPAddr", bind, "=>", addr, "(IPv4)");
      bindIsV4 = true;
    } else if (ipv6 && hasV6) {
      if (!quiet) log::Println("ResolveTCPAddr", bind, "=>", addr, "(IPv6)");
    } else if (!isUnspecified(addr.IP)) {
      if (!quiet) log::Println("ResolveTCPAddr", bind, "=>", addr, "(IPv6) -- skipping (specific IPv6)");
      continue;
    } else {
      TcpAddr any4{v4(0, 0, 0, 0), addr.Port};
      if (!quiet) log::Println("ResolveTCPAddr", bind, "=>", addr, "(IPv6) =>", any4, "(IPv4)");
      addr = any4;
      bindIsV4 = true;
    }

    if (isUnspecified(addr.IP)) {
      if (!quiet) log::Debugln("tcpAddr IP IsUnspecified");
      for (const auto& dip : devAddrs) {
        if (auto d4 = to4(dip)) {
          if (!quiet) log::Debugln("if", dip, "ip", *d4, "(IPv4)");
          found.push_back(TcpAddr{*d4, addr.Port});
        } else if (bindIsV4) {
          if (!quiet) log::Debugln("if", dip, "(IPv6) -- skipping (bind is IPv4)");
        } else if (ipv6 && !bindIsV4) {
          if (!quiet) log::Debugln("if", dip, "(IPv6)");
          found.push_back(TcpAddr{dip, addr.Port});
        } else if (!isUnspecified(dip)) {
          if (!quiet) log::Debugln("if", dip, "(IPv6) -- skipping");
        } else {
          TcpAddr any4{v4(0, 0, 0, 0), addr.Port};
          if (!quiet) log::Debugln("if", dip, "(IPv6) =>", any4.IP, "(IPv4)");
          found.push_back(any4);
        }
      }
    } else {
      if (!quiet) log::Debugf(addr.IP.isIPv4() ? "ip %s (IPv4)" : "ip %s (IPv6)", addr.IP);
      found.push_back(addr);
    }
  }

  std::map<std::string, TcpAddr> unique;
  for (const auto& f : found) unique.emplace(f.toString(), f);
  for (const auto& [text, addr] : unique) {
    if (!quiet) log::Printf(addr.IP.isIPv4() ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    out.Binds.push_back(addr);
  }
  return out;
}

std::vector<Netdevice> GetCaptureDevices(std::string_view captureDevice, std::string_view bindings, bool ipv6,
                                         bool quiet) {
  std::call_once(interfaceReportOnce, interfaceReport);
  std::vector<std::string> names;
  if (!captureDevice.empty()) {
    names.emplace_back(captureDevice);
  } else if (auto devs = NetworkDevices()) {
    names = *devs;
  }
  std::vector<Netdevice> kept;
  for (const auto& name : names) {
    Netdevice d = DenormalizeBindings(bindings, ipv6, quiet, name);
    if (!d.Err) kept.push_back(std::move(d));
  }
  std::vector<TcpAddr> external;
  for (const auto& d : kept) {
    if (d.IsLoopback) continue;
    for (const auto& b : d.Binds) external.push_back(b);
  }
  for (auto& d : kept) {
    if (!d.IsLoopback) continue;
    for (const auto& b : external) {
      const std::string text = b.toString();
      const bool have =
          std::any_of(d.Binds.begin(), d.Binds.end(), [&](const TcpAddr& x) { return x.toString() == text; });
      if (!have) d.Binds.push_back(b);
    }
  }
  return kept;
}

std::vector<IpAddress> SniffableDeviceIPs(std::string_view pattern, bool ipv6) {
  std::vector<IpAddress> out;
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return out;
  auto ifs = osInterfaces();
  if (!ifs) return out;
  std::set<std::string> seen;
  for (const auto& i : *ifs) {
    if (!RE2::PartialMatch(i.name, re)) continue;
    for (const auto& a : i.addrs) {
      auto ip = parseIp(a);
      if (!ip || !isGlobalUnicast(*ip)) continue;
      if (!ip->isIPv4() && !ipv6) continue;
      if (seen.insert(ip->toString()).second) out.push_back(*ip);
    }
  }
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& deviceNames, std::string_view bindings, bool ipv6) {
  std::vector<std::string> names = deviceNames;
  if (names.empty()) {
    if (auto devs = NetworkDevices()) names = *devs;
    std::sort(names.begin(), names.end());
  }
  auto parsed = ParseBindings(bindings, true);
  if (!parsed) return {};
  const std::string binds = parsed->GetBinds();
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& name : sorted) {
    Netdevice d = DenormalizeBindings(binds, ipv6, true, name);
    if (d.Binds.empty()) continue;
    out += name + "-";
    for (const auto& b : d.Binds) out += b.toString() + "-";
  }
  return out;
}

std::string buildCaptureFilter(const std::vector<TcpAddr>& binds, unsigned subsampling, int vlanLevel, int vlanId,
                               int linkType, std::string_view deviceName) {
  const unsigned n = std::min(subsampling, 8u);
  std::string mask;
  if (n >= 1 && n <= 7) mask = "&" + std::to_string((1u << n) - 1);
  const bool anyV6 = std::any_of(binds.begin(), binds.end(), [](const TcpAddr& b) { return !b.IP.isIPv4(); });
  std::string f = anyV6 ? "tcp and (" : "ip proto \\tcp and (";
  const int port = binds.empty() ? -1 : binds.front().Port;
  const bool samePort = std::all_of(binds.begin(), binds.end(), [&](const TcpAddr& b) { return b.Port == port; });
  if (samePort && binds.size() >= 2 && n == 0) {
    std::string hosts;
    for (size_t i = 0; i < binds.size(); ++i)
      hosts += (i ? " or " : "") + std::string("dst host ") + binds[i].IP.toString();
    std::string srcHosts = hosts;
    for (size_t pos = 0; (pos = srcHosts.find("dst", pos)) != std::string::npos; pos += 3)
      srcHosts.replace(pos, 3, "src");
    f += format("(dst port %d and (%s)) or (src port %d and (%s))", port, hosts, port, srcHosts);
  } else {
    for (size_t i = 0; i < binds.size(); ++i) {
      if (i > 0) f += " or ";
      const std::string host = binds[i].IP.toString();
      const int p = binds[i].Port;
      if (n > 0 && binds[i].IP.isIPv4()) {
        f += format("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                    host, p, mask, host, p, mask);
      } else {
        f += format("(dst host %s and dst port %d) or (src host %s and src port %d)", host, p, host, p);
      }
    }
  }
  f += ")";
  if (vlanLevel > 0) {
    if (linkType == capture::kDltEthernet) {
      const std::string wrapped = "(" + f + ")";
      std::string out = wrapped;
      for (int k = 0; k < vlanLevel; ++k) {
        if (k == 0 && vlanId != 0) {
          out += format(" or ((vlan %d) and %s)", vlanId, wrapped);
        } else {
          out += format(" or (vlan and %s)", wrapped);
        }
      }
      f = out;
    } else {
      log::Debugln("Cannot support VLAN in", deviceName, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  return f;
}

}  // namespace bf::tcp
