// The network page's switches of the full network layer (TUN mode). The
// interface needs root: the desktop's own agent does it when the process runs
// as root, else a privileged service of the product does it through its
// control socket, else the page shows what the user can do.
#include "base/context.hpp"
#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"
#include "installed/tun_view.hpp"
#include "localctl/errors.hpp"
#include "localctl/net_records.hpp"
#include "net/net_errors.hpp"
#include "support/ctl_sync.hpp"

namespace desktop {
namespace {

// The agent's private network runs (or its layer is up) in this connection.
bool agentHasNetwork(agent::Agent& ag) {
  const localctl::TunInfo info = ag.NetTunStatus();
  return info.Active || info.Connected;
}

}  // namespace

NetTunView App::NetTunStatus() { return tunOp(localctl::OpNetStatus); }
NetTunView App::NetTunUp() { return tunOp(localctl::OpNetUp); }
NetTunView App::NetTunDown() { return tunOp(localctl::OpNetDown); }

// Nothing is installed or restarted from here on this platform.
NetTunActionResult App::NetTunInstallService() {
  return {.OK = false, .Message = tm("net.hintInstallNix"), .Error = tm("net.installNotWin")};
}

NetTunActionResult App::NetTunRelaunchElevated() { return {.OK = false, .Message = "", .Error = tm("net.winOnly")}; }

NetTunView App::tunOp(std::string_view op) {
  std::shared_ptr<agent::Agent> ag;
  {
    std::lock_guard lock(mu_);
    ag = ag_;
  }
  const ServiceState svc = svcSnapshot();
  // A service that already runs the layer keeps it unless the user took over.
  if (svc.Found && svc.TunActive && !takeoverActive()) {
    if (auto [view, accepted] = serviceTunOp(op); accepted) return view;
  }
  if (!ag || effectiveUid() != 0) {
    if (auto [view, accepted] = serviceTunOp(op); accepted) return view;
    // A connection without a private network has nothing to switch, with or
    // without root: the agent says why, and asks for no privilege.
    if (ag && !agentHasNetwork(*ag)) return embeddedTunOp(ag, op);
    return tunGuidance(ag != nullptr, op);
  }
  return embeddedTunOp(ag, op);
}

std::string App::netIdleCode() {
  std::string state;
  base::Time connAt;
  {
    std::lock_guard lock(mu_);
    state = status_.State;
    connAt = connAt_;
  }
  if (state != agent::StateConnected && state != agent::StateConnecting && state != agent::StateReconnecting)
    return "connect";
  return netReasonOf(agent::ErrNetUnavailable, true, connAt, base::Time::now(), t_.NetPreparing).first;
}

NetTunView App::tunGuidance(bool withAgent, std::string_view op) {
  NetTunView v;
  v.OK = true;
  v.NeedElevation = true;
  if (withAgent) {
    if (op != localctl::OpNetStatus) v.Error = tm("net.needAdmin");
    v.Hint = tm("net.joinHint");
  } else {
    v.Error = tm("net.connectFirst");
    v.ReasonCode = "connect";
  }
  return v;
}

NetTunView App::embeddedTunOp(const std::shared_ptr<agent::Agent>& ag, std::string_view op) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), t_.TunEmbedded);
  base::Result<localctl::TunInfo> got = op == localctl::OpNetUp     ? ag->NetUp(ctx)
                                        : op == localctl::OpNetDown ? ag->NetDown(ctx)
                                                                    : ag->NetTunStatus();
  cancel();
  NetTunView v;
  v.OK = got.has_value();
  v.Embedded = true;
  if (!got) v.Error = got.error().text();
  fillTunView(v, got ? std::optional(*got) : std::nullopt);
  if (!v.Active && !v.Connected) v.ReasonCode = netIdleCode();
  return v;
}

// The probe: a service whose answer carries a connected network record (or
// one without a reason) is asked again, and that second answer is shown.
std::pair<NetTunView, bool> App::serviceTunOp(std::string_view op) {
  localctl::Reply probe = callAgent(systemCtl(), op, t_.Ctl);
  const auto& tun = probe.response.Tun;
  if (!probe.err && tun && (tun->Connected || tun->Reason.empty())) return {tunOpService(op), true};
  return {NetTunView{}, false};
}

NetTunView App::tunOpService(std::string_view op) {
  localctl::Reply reply = callAgent(systemCtl(), op, t_.Ctl);
  if (!reply.err) {
    NetTunView v;
    v.OK = true;
    v.ServiceFound = true;
    fillTunView(v, reply.response.Tun);
    return v;
  }
  // No error text: the service never answered.
  if (reply.response.Error.empty()) return tunErrView(*reply.err);
  const std::string text = reply.err->text();
  if (text.find("yetkisiz") != std::string::npos && !localctl::IsUnsupported(reply.err)) {
    return tunErrView(*reply.err);
  }
  NetTunView v;
  v.ServiceFound = true;
  v.Error = text;
  if (localctl::IsUnsupported(reply.err)) {
    v.Error = tm("net.unsupported");
  } else {
    v.Hint = tm("net.hintInstallNix");
  }
  return v;
}

}  // namespace desktop
