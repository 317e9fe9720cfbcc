#pragma once
// The network page's view of the full network layer, from a network record
// or from a failure to reach the service that runs it.
#include <optional>

#include "base/error.hpp"
#include "desktop/app_records.hpp"
#include "localctl/net_records.hpp"

namespace desktop {

// Copies what the page shows of `tun` (nothing when absent), one peer entry
// per reported peer.
void fillTunView(NetTunView& view, const std::optional<localctl::TunInfo>& tun);

// The view of a failure to talk to the service: a missing socket, a refused
// access, or anything else.
NetTunView tunErrView(const base::Error& err);

}  // namespace desktop
