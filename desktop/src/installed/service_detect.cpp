#include "installed/service_detect.hpp"

#include <utility>

#include "localctl/errors.hpp"
#include "support/ctl_sync.hpp"

namespace desktop {

namespace {

// A link is up unless the network record says it is down for a reason.
bool tunConnected(const localctl::TunInfo& tun) { return tun.Connected || tun.Reason.empty(); }

}  // namespace

ServiceState stateFromReply(const localctl::Response& reply, bool systemSocket) {
  ServiceState s;
  s.Found = true;
  s.Connected = true;
  s.Service = reply.Service || systemSocket;
  s.PID = reply.PID;
  s.Version = reply.Version;
  s.TerminalCap = reply.Caps.TerminalCap;
  s.ScreenCap = reply.Caps.ScreenCap;
  s.DeployOn = reply.Deploy;
  if (reply.Tun) {
    s.Connected = tunConnected(*reply.Tun);
    s.TunActive = reply.Tun->Active;
  }
  // An agent that names its link state also says whether the link is up;
  // one that does not keeps what the network record told.
  if (!reply.State.empty()) s.Connected = reply.Connected;
  s.State = reply.State;
  s.LastError = reply.LastError;
  s.Server = reply.Server;
  s.StartedAt = reply.StartedAt == "null" ? "" : reply.StartedAt;
  s.Reconnects = reply.Reconnects;
  s.Disconnects = reply.Disconnects;
  s.Tunnels = reply.Tunnels;
  if (s.State.empty()) s.State = s.Connected ? "connected" : "reconnecting";
  return s;
}

ServiceState detectAt(std::vector<localctl::Endpoint> candidates, const localctl::Timings& timings) {
  localctl::Found found = findAgent(std::move(candidates), timings);
  if (found.endpoint && found.response) {
    ServiceState s = stateFromReply(*found.response, found.endpoint->Service);
    if (found.response->Tun) return s;
    // Older agents report the network layer only when asked for it; a failed
    // second question leaves the first answer's values.
    localctl::Reply net = callAgent(*found.endpoint, localctl::OpNetStatus, timings);
    if (!net.err && net.response.Tun) {
      s.TunActive = net.response.Tun->Active;
      if (s.State.empty() || s.State == "connected" || s.State == "reconnecting") {
        s.Connected = tunConnected(*net.response.Tun);
      }
    }
    return s;
  }
  ServiceState s;
  if (found.err) {
    s.Err = found.err->text();
    // Only the root-owned system socket refuses a user.
    if (found.err->is(localctl::ErrDenied)) {
      s.Denied = true;
      s.Service = true;
    }
  }
  return s;
}

}  // namespace desktop
