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
#include "common/host_port.h"
#include "log/log.h"
#include "tcp/bindings.h"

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
  const auto hp = SplitHostPort(bind);
  if (!hp) return Error("missing port in address");
  const std::string host(hp->bareHost());
  const std::string portText(hp->port);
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

}  // namespace bf::tcp
