#pragma once
// The JSON form of the agent's records for a host that hands them on (the
// desktop's interface, the status lines of quarno-agent-host). Include it only
// where they are encoded or decoded: agent.hpp stays free of the JSON layer.
#include "agent/agent.hpp"
#include "base/json.hpp"

namespace agent {

QN_JSON(Tunnel, (Hostnames, "hostnames"), (Target, "target"))
QN_JSON(Status, (State, "state"), (Message, "message"), (ClientID, "client_id"), (Tunnels, "tunnels"), (Since, "since"),
        (TerminalActive, "terminal_active"), (ScreenActive, "screen_active"))
QN_JSON(Caps, (TerminalCap, "terminal_cap"), (ScreenCap, "screen_cap"), (TerminalEff, "terminal_eff"),
        (ScreenEff, "screen_eff"))

}  // namespace agent
