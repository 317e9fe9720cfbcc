#pragma once
// The network's DNS zone: the one suffix under which the virtual DNS answers
// the peers' names and for which the system's resolver is pointed at it. The
// network page shows the same value (QN.NET_DNS_ZONE in the desktop's
// network.js); a test keeps the two equal.
#include <string_view>

namespace netmap {

inline constexpr std::string_view kDNSZone = "quarno.internal";

}  // namespace netmap
