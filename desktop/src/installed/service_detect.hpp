#pragma once
// Detection of another agent of the product on this computer, through its
// local control socket: what it reports becomes a ServiceState.
#include <vector>

#include "desktop/app_records.hpp"
#include "localctl/client.hpp"

namespace desktop {

// The state an answering agent's "status" reply gives; `systemSocket` when it
// answered on the system service's socket.
ServiceState stateFromReply(const localctl::Response& reply, bool systemSocket);

// One detection over `candidates`, with a "net_status" request when the
// "status" reply carries no network record. Never fails: a failure shows in
// `Err`, and a refused access marks the state `Denied` and `Service`.
ServiceState detectAt(std::vector<localctl::Endpoint> candidates, const localctl::Timings& timings);

}  // namespace desktop
