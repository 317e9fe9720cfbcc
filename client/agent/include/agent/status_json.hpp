#pragma once
// The JSON form of the agent's records for a host that hands them on (the
// desktop's interface, the status lines of quarno-agent-host). Include it only
// where they are encoded or decoded: agent.hpp stays free of the JSON layer.
#include "agent/agent.hpp"
#include "base/json.hpp"
#include "localctl/status_records.hpp"  // the JSON form of Caps

namespace agent {

QN_JSON(Tunnel, (Hostnames, "hostnames"), (Target, "target"))
QN_JSON(Status, (State, "state"), (Message, "message"), (ClientID, "client_id"), (Tunnels, "tunnels"), (Since, "since"),
        (TerminalActive, "terminal_active"), (ScreenActive, "screen_active"))

}  // namespace agent
