#pragma once
// The shares page's rows, made from what a backend reports.
#include <map>
#include <string>
#include <vector>

#include "desktop/app_records.hpp"
#include "localctl/net_records.hpp"
#include "localctl/share_records.hpp"
#include "net/net_track.hpp"
#include "protocol/net_share.hpp"

namespace desktop {

NetShareRow shareRow(const localctl::ShareInfo& s);

// One row per offered share, in order, with the peer's liveness and path
// when its owner is among the peers, and the local addresses of the
// listeners without error that name it.
std::vector<NetAccessRow> accessRows(const std::vector<protocol::NetShareIn>& shares,
                                     const std::map<std::string, localctl::PathInfo>& pathsByIP,
                                     const std::vector<netBind>& binds);

}  // namespace desktop
