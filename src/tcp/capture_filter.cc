/*
 * Writes pcap filter expressions that select the TCP traffic of the server endpoints in both
 * directions. planCaptureFilter counts the clauses an exact filter would need and either calls
 * buildCaptureFilter or writes a coarser expression by port or protocol alone. Both paths end in
 * withVlanClauses, which repeats the expression for tagged frames, so the clause budget is
 * measured in binds times levels.
 */
#include "tcp/capture_filter.h"

#include <algorithm>
#include <set>

#include "common/format.h"
#include "log/log.h"

namespace bf::tcp {

namespace {

// Wraps the filter F as "(F)" followed by one clause per VLAN level, each
// repeating it behind one more tag (Ethernet only).
std::string withVlanClauses(std::string f, int vlanLevel, int vlanId, int linkType, std::string_view deviceName);

}  // namespace

std::string buildCaptureFilter(const std::vector<TcpAddr>& binds, unsigned subsampling, int vlanLevel, int vlanId,
                               int linkType, std::string_view deviceName) {
  const unsigned n = std::min(subsampling, 8u);
  std::string mask;
  // n = 3 gives "&7", which keeps one port in 8. At n = 8 the mask stays empty and the whole low
  // byte is compared with 0, one in 256.
  if (n >= 1 && n <= 7) mask = "&" + std::to_string((1u << n) - 1);
  const bool anyV6 = std::any_of(binds.begin(), binds.end(), [](const TcpAddr& b) { return !b.IP.isIPv4(); });
  // The backslash is needed because tcp is also a keyword of the filter language. This form
  // matches IPv4 only, so one IPv6 bind switches to plain "tcp".
  std::string f = anyV6 ? "tcp and (" : "ip proto \\tcp and (";
  const int port = binds.empty() ? -1 : binds.front().Port;
  const bool samePort = std::all_of(binds.begin(), binds.end(), [&](const TcpAddr& b) { return b.Port == port; });
  // A shared port is written once per direction instead of once per host. Subsampling needs its
  // test in each bind's own clause, so it takes the other branch.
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
        // tcp[1] and tcp[3] are the low bytes of the source and destination ports, so each half
        // tests the client's port and both directions of a connection are kept or dropped
        // together. With "&7", client port 50000 (low byte 0x50) is kept and 50001 is not. IPv6
        // binds are not subsampled.
        f += format("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                    host, p, mask, host, p, mask);
      } else {
        f += format("(dst host %s and dst port %d) or (src host %s and src port %d)", host, p, host, p);
      }
    }
  }
  f += ")";
  return withVlanClauses(std::move(f), vlanLevel, vlanId, linkType, deviceName);
}

CaptureFilter planCaptureFilter(const std::vector<TcpAddr>& binds, unsigned subsampling, int vlanLevel, int vlanId,
                                int linkType, std::string_view deviceName) {
  // The extra level is the untagged clause. With vlanLevel 2, 21 binds make 63 clauses and stay
  // exact; 22 make 66 and do not.
  const std::size_t levels = static_cast<std::size_t>(std::max(vlanLevel, 0)) + 1;
  if (binds.size() * levels <= kMaxExactFilterClauses)
    return {buildCaptureFilter(binds, subsampling, vlanLevel, vlanId, linkType, deviceName), true};
  std::set<int> ports;
  for (const auto& b : binds) ports.insert(b.Port);
  // Port clauses too are repeated per VLAN level; beyond the same budget the
  // coarse filter keeps the protocol only.
  const bool anyV6 = std::any_of(binds.begin(), binds.end(), [](const TcpAddr& b) { return !b.IP.isIPv4(); });
  std::string f = anyV6 ? "tcp" : "ip proto \\tcp";
  if (ports.size() * levels <= kMaxExactFilterClauses) {
    f += " and (";
    for (auto it = ports.begin(); it != ports.end(); ++it) {
      if (it != ports.begin()) f += " or ";
      // "port" matches source or destination, so one clause covers both directions.
      f += format("port %d", *it);
    }
    f += ")";
  }
  return {withVlanClauses(std::move(f), vlanLevel, vlanId, linkType, deviceName), false};
}

namespace {

std::string withVlanClauses(std::string f, int vlanLevel, int vlanId, int linkType, std::string_view deviceName) {
  if (vlanLevel > 0) {
    if (linkType == capture::kDltEthernet) {
      const std::string wrapped = "(" + f + ")";
      std::string out = wrapped;
      // In pcap, each "vlan" shifts the offsets of everything after it by one tag. The untagged
      // clause must therefore come first, and each added clause matches one tag deeper. Level 2
      // with id 100 gives "(F) or ((vlan 100) and (F)) or (vlan and (F))", so the id is checked on
      // the outermost tag only.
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

}  // namespace

}  // namespace bf::tcp
