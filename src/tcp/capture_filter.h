#pragma once

// The text of the capture filter that keeps the traffic of the server
// endpoints.

#include <string>
#include <string_view>
#include <vector>

#include "tcp/address.h"

namespace bf::tcp {

/// The capture filter for the binds. `subsampling` n keeps one IPv4
/// connection in 2^n by the client port's low bits.
/// @param linkType the handle's link-layer type (VLAN clauses need Ethernet)
std::string buildCaptureFilter(const std::vector<TcpAddr>& binds, unsigned subsampling, int vlanLevel, int vlanId,
                               int linkType, std::string_view deviceName);

/// The exact filter names every bind once per VLAN level. Beyond this many
/// bind clauses (binds times levels plus one) its compilation grows steeply
/// in time and memory, and the program outgrows what the kernel accepts.
inline constexpr std::size_t kMaxExactFilterClauses = 64;

/// A capture filter and whether it keeps exactly the binds' traffic.
struct CaptureFilter {
  std::string text;
  /// False for the coarse filter, which keeps the binds' ports on any host
  /// and every client port: the sniffer then checks each segment's endpoints
  /// (and the subsampling) itself.
  bool exact = true;
};

/// The exact filter of buildCaptureFilter while it stays small, otherwise the
/// coarse one: the binds' distinct ports only, with the same VLAN clauses.
CaptureFilter planCaptureFilter(const std::vector<TcpAddr>& binds, unsigned subsampling, int vlanLevel, int vlanId,
                                int linkType, std::string_view deviceName);

}  // namespace bf::tcp
