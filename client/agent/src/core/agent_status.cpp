// The local status record: the last status, what the observer recorded, the
// tunnels with their counters and the server nodes, as one picture.
#include "core/agent_impl.hpp"
#include "tunnels/tunnel_infos.hpp"

namespace agent {

bool Agent::Impl::runsAppManager() const {
  // This build has no app manager; deployment counts as running once Run
  // has started with it switched on, which is what a restart would change.
  std::lock_guard lock(mu);
  return opt.EnableDeploy && static_cast<bool>(settings);
}

localctl::StatusInfo Agent::Impl::statusInfo() {
  const Status last = emitter->last();
  const bool deploy = runsAppManager();
  localctl::StatusInfo out;
  obs->read([&](const core::agentObs::view& v) {
    out.Server = serverAddr();
    out.Disconnects = v.disconnects;
    out.Tunnels = tunnels::tunnelInfos(v.tunnels, *tm);
    out.Connected = last.State == StateConnected;
    out.State = last.State.empty() ? std::string("idle") : last.State;
    out.LastError = v.lastErr;
    out.Reconnects = v.reconnects;
    out.Deploy = deploy;
    auto nodeView = nodeStatus();
    out.NodePinned = nodeView.pinned;
    if (out.Connected && !nodeView.current.empty()) out.Server = nodeView.current;
    out.Nodes = std::move(nodeView.nodes);
    if (!v.startedAt.isZero()) out.StartedAt = base::formatRFC3339(v.startedAt.utc());
  });
  return out;
}

}  // namespace agent
