// The shares page's actions and view. The backend is chosen anew for each
// call; the App lock is held only to copy the agent, the status and the time
// of connecting, and no lock is held across a backend call.
#include <map>

#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"
#include "localctl/errors.hpp"
#include "net/embedded_net.hpp"
#include "net/ipc_net.hpp"
#include "net/net_await.hpp"
#include "net/net_backend.hpp"
#include "net/net_errors.hpp"
#include "net/net_input.hpp"
#include "net/net_rows.hpp"
#include "net/net_track.hpp"
#include "support/ctl_sync.hpp"

namespace desktop {

namespace {

NetShareResult failed(std::string text) {
  NetShareResult r;
  r.Error = std::move(text);
  return r;
}

}  // namespace

netChoice App::netBackendNow() {
  std::shared_ptr<agent::Agent> ag;
  std::string state;
  {
    std::lock_guard lock(mu_);
    ag = ag_;
    state = status_.State;
  }
  if (ag && (state == agent::StateConnected || state == agent::StateConnecting || state == agent::StateReconnecting)) {
    auto net = std::make_shared<embeddedNet>(ag);
    return {.backend = netBackend{.ctl = net,
                                  .mode = "embedded",
                                  .service = false,
                                  .listIn = [net] { return net->sharesIn(); },
                                  .paths = [net] { return net->paths(); }},
            .reason = {},
            .detail = {}};
  }
  auto found = findAgent(ctlCandidates(), t_.Ctl);
  if (found.endpoint) {
    auto ipc = std::make_shared<ipcNet>(*found.endpoint, t_.Ctl);
    return {.backend = netBackend{.ctl = ipc,
                                  .mode = "service",
                                  .service = found.endpoint->Service,
                                  .listIn = {},
                                  .paths = [ipc] { return awaitResult(ipc->paths()); }},
            .reason = {},
            .detail = {}};
  }
  const std::optional<base::Error>& err = found.err;
  if (!err) return {.backend = std::nullopt, .reason = "connect", .detail = {}};
  if (isPermissionErr(err)) return {.backend = std::nullopt, .reason = "denied", .detail = err->text()};
  return {.backend = std::nullopt, .reason = "error", .detail = err->text()};
}

std::pair<std::string, std::string> App::netReasonFor(const netBackend& b, const base::Error& err) {
  base::Time connAt;
  {
    std::lock_guard lock(mu_);
    connAt = connAt_;
  }
  return netReasonOf(err, b.mode == "embedded", connAt, base::Time::now(), t_.NetPreparing);
}

NetShareResult App::NetShareCreate(const NetShareRequest& req) {
  auto spec = buildShareSpec(req.Port, req.Proto, req.Name, req.To, req.Expires, req.Persist);
  if (!spec) return failed(spec.error().text());
  auto choice = netBackendNow();
  if (!choice.backend) return failed(netReasonText(choice.reason, choice.detail));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), t_.NetAction);
  auto made = awaitResult(choice.backend->ctl->ShareCreate(ctx, *spec));
  cancel();
  if (!made) return failed(netErrText(made.error()));
  if (choice.backend->mode == "embedded" && !spec->Persist) {
    localctl::ShareSpec kept = *spec;
    if (!made->Name.empty()) kept.Name = made->Name;
    std::optional<base::Time> expiresAt;
    if (made->ExpiresUnix != 0) expiresAt = base::Time::fromUnix(made->ExpiresUnix);
    nt_->addShare(std::move(kept), expiresAt);
  }
  NetShareResult r;
  r.OK = true;
  r.Share = shareRow(*made);
  return r;
}

NetShareResult App::NetShareDelete(const std::string& idOrName) {
  const std::string id(base::trimSpace(idOrName));
  if (id.empty()) return failed(tm("ns.err.share"));
  auto choice = netBackendNow();
  if (!choice.backend) return failed(netReasonText(choice.reason, choice.detail));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), t_.NetAction);
  auto gone = awaitResult(choice.backend->ctl->ShareDelete(ctx, id));
  cancel();
  if (!gone) return failed(netErrText(gone.error()));
  nt_->removeShare(gone->Port, gone->Proto);
  NetShareResult r;
  r.OK = true;
  r.Share = shareRow(*gone);
  return r;
}

NetShareResult App::NetAccessOpen(const std::string& target, std::int64_t localPort) {
  const std::string t(base::trimSpace(target));
  if (t.empty()) return failed(tm("ns.err.target"));
  auto local = accessLocalAddr(t, localPort);
  if (!local) return failed(local.error().text());
  auto choice = netBackendNow();
  if (!choice.backend) return failed(netReasonText(choice.reason, choice.detail));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), t_.NetAction);
  auto bound = awaitResult(choice.backend->ctl->AccessOpen(ctx, t, *local));
  cancel();
  if (!bound) return failed(netErrText(bound.error()));
  std::string addr = bound->empty() ? *local : *bound;
  nt_->addBind(t, addr, choice.backend->mode);
  NetShareResult r;
  r.OK = true;
  r.Local = std::move(addr);
  return r;
}

NetShareResult App::NetAccessClose(const std::string& localText) {
  const std::string local(base::trimSpace(localText));
  if (local.empty()) return failed(tm("ns.err.local"));
  auto choice = netBackendNow();
  NetShareResult ok;
  ok.OK = true;
  if (!choice.backend) {
    // Nothing runs, so no listener can still be open.
    if (choice.reason != "connect") return failed(netReasonText(choice.reason, choice.detail));
    nt_->removeBind(local);
    return ok;
  }
  auto closed = awaitResult(choice.backend->ctl->AccessClose(local));
  if (!closed) {
    // The agent no longer knows it (it ended with a connection): the row goes.
    const bool unknown = closed.error().text().find("dinleyicisi yok") != std::string::npos;
    if (!unknown || !nt_->hasBind(local)) return failed(netErrText(closed.error()));
  }
  nt_->removeBind(local);
  return ok;
}

NetShareView App::NetShareState() {
  NetShareView v;
  auto choice = netBackendNow();
  if (!choice.backend) {
    v.Reason = choice.reason;
    v.Detail = choice.detail;
    v.NeedElevation = choice.reason == "denied";
    return v;
  }
  const netBackend& b = *choice.backend;
  v.Mode = b.mode;
  v.CanList = static_cast<bool>(b.listIn);
  v.PersistForced = b.service;
  const auto binds = nt_->bindRows(b.mode);
  for (const auto& bind : binds) v.Binds.push_back({.Target = bind.target, .Local = bind.local, .Error = bind.err});

  auto list = awaitResult(b.ctl->ShareList());
  if (!list) {
    std::tie(v.Reason, v.Detail) = netReasonFor(b, list.error());
    v.NeedElevation = v.Reason == "denied";
    return v;
  }
  v.OK = true;
  if (b.mode == "embedded") {
    nt_->observe(*list);
    v.Warn = nt_->warnings();
  }
  for (const auto& s : *list) v.Shares.push_back(shareRow(s));
  std::map<std::string, localctl::PathInfo> byIP;
  if (b.paths) {
    if (auto peers = b.paths()) {
      for (auto& p : *peers) {
        v.Devices.push_back(p.Name);
        byIP[p.IP] = std::move(p);
      }
    }
  }
  if (b.listIn) {
    if (auto offered = b.listIn()) v.Access = accessRows(*offered, byIP, binds);
  }
  return v;
}

void App::netTrackClear() { nt_->clear(); }
void App::netTrackBumpEpoch() { nt_->bumpEpoch(); }

void App::netReapply() {
  std::shared_ptr<agent::Agent> ag;
  {
    std::lock_guard lock(mu_);
    ag = ag_;
  }
  if (!ag) return;
  // Under the shell's context as well, so that App going ends the waits.
  auto [ctx, cancel] = base::withTimeout(shellCtx_.ctx, t_.NetReapply);
  embeddedNet net(ag);
  const agent::Agent* self = ag.get();
  nt_->reapply(
      ctx, net, [this, self] { return isCurrent(self); }, log_, realNetClock(), t_);
  cancel();
}

}  // namespace desktop
