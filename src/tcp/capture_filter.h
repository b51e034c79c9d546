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

}  // namespace bf::tcp
