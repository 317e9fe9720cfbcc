#pragma once
// The tunnels as the local status view lists them: each configured tunnel
// with its public address, the kind of its target and its counters.
#include <string>
#include <string_view>
#include <vector>

#include "localctl/tunnel_info.hpp"
#include "protocol/link.hpp"
#include "tunnels/tunnel_metrics.hpp"

namespace agent::tunnels {

// "https", "http", "tcp", "udp", "subnet" or "qapp" by the target's prefix
// (any case); anything else is a raw TCP target.
std::string tunnelProtocol(std::string_view target);

// One record per spec, in the specs' order; counters of a tunnel never seen are zero.
std::vector<localctl::TunnelInfo> tunnelInfos(const std::vector<protocol::TunnelSpec>& specs,
                                              const tunnelMetrics& metrics);

}  // namespace agent::tunnels
