#pragma once
// An agent's state as the local control socket reports it: permissions,
// link status, server nodes and the outcome of a configuration reload.
#include "base/json.hpp"
#include "localctl/caps.hpp"
#include "localctl/status_info.hpp"
#include "localctl/tunnel_info.hpp"

namespace localctl {

QN_JSON(Caps, (TerminalCap, "terminal_cap"), (ScreenCap, "screen_cap"), (TerminalEff, "terminal_eff"),
        (ScreenEff, "screen_eff"))

QN_JSON(DisconnectInfo, (At, "at"), (Reason, "reason"))

QN_JSON(NodeInfo, (ID, "id"), (Address, "address"), (Region, "region,omitempty"), (Priority, "priority"),
        (Healthy, "healthy"), (Current, "current"), (RttMs, "rtt_ms,omitempty"))

QN_JSON(ReloadInfo, (Changed, "changed"), (Reconnecting, "reconnecting"))

}  // namespace localctl
