// Serving one link after its handshake: the per-connection objects and
// tasks, the reads with their idle limit, and the ordered teardown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/duration.hpp"
#include "base/sprintf.hpp"
#include "core/agent_impl.hpp"
#include "core/device_facts.hpp"
#include "core/dispatch.hpp"
#include "core/seam_device.hpp"
#include "core/seam_keepalive.hpp"
#include "metrics/metrics.hpp"
#include "net/start_net.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent {

namespace asio = boost::asio;

namespace core {

// The loop's result for a failed read; `dropped` is why the keepalive closed
// the link, when it did.
std::optional<base::Error> readEnd(const session::readFailure& f, const base::Context& connCtx, base::Duration idle,
                                   std::optional<base::Error> dropped) {
  if (dropped && !connCtx.done()) return dropped;
  if (f.timedOut && !connCtx.done()) {
    return base::errorf("sunucudan %s boyunca veri gelmedi (baglanti yari olu)", base::formatDuration(idle));
  }
  if (f.closeCode == 1008 && f.closeReason.find("already connected") != std::string::npos) return errDeviceKeyInUse;
  if (connCtx.done()) return std::nullopt;
  if (f.closeCode == 1000 || f.closeCode == 1001) return errServerClosedCleanly;
  return f.err;
}

}  // namespace core

net::netConfig Agent::Impl::netConfig() const {
  return {log,
          net::netKeyPath(opt.NetKeyPath),
          core::deviceHostname(),
          serverAddr(),
          opt.NoP2P,
          opt.NetALogInterval,
          opt.timings.NetShareReply,
          opt.OnNetEvent,
          opt.NetShares,
          opt.NetAccess,
          opt.timings.NetDirectTimings,
          tunConfig(),
          [rt = &netRT] { return rt->wanted(); }};
}

net::tunConfig Agent::Impl::tunConfig() const {
  wgnet::TUNOptions options;
  options.Name = opt.TUNOptions.Name.empty() ? "quarno0" : opt.TUNOptions.Name;
  options.DenyInbound = net::tunDenyInbound(opt.TUNDenyInbound);
  if (opt.timings.NetTUNOptions) opt.timings.NetTUNOptions(options);
  return {net::tunSupported(opt.NoNet, opt.NoTUN), opt.IsService, std::move(options), opt.OnNetEvent,
          opt.timings.NetTunReady};
}

void Agent::Impl::statusRefresh() {
  std::int64_t terminals = 0, screens = 0;
  {
    std::lock_guard lock(mu);
    if (terminal) terminals = terminal->count();
    if (screen) screens = screen->count();
  }
  emitter->update([&](Status& s) {
    s.TerminalActive = terminals;
    s.ScreenActive = screens;
  });
}

asio::awaitable<std::optional<base::Error>> Agent::Impl::readLoop(base::Context ctx,
                                                                  std::shared_ptr<session::linkPort> link,
                                                                  std::shared_ptr<session::writerPort> writer) {
  auto [connCtx, cancelConn] = base::withCancel(ctx);
  const base::Context run = runCtx;
  auto ex = co_await asio::this_coro::executor;

  core::grantFlags g;
  std::vector<protocol::TunnelSpec> tunnelList;
  std::int64_t hb = 0;
  std::string challenge, clientID;
  {
    std::lock_guard lock(mu);
    g = grants;
    tunnelList = tunnels;
    hb = heartbeatS;
    challenge = deviceChallenge;
    clientID = devClientID;
  }

  core::sessionConfig cfg;
  cfg.ex = ex;
  cfg.conn = link;
  cfg.writer = writer;
  cfg.localURL = opt.LocalURL;
  cfg.log = log;
  cfg.timings = &t;
  cfg.tm = tm;
  cfg.qapp = qapp;
  cfg.onRequest = opt.OnRequest;
  cfg.originProto = opt.OriginProtocol;
  cfg.switches = core::switchesFrom(g, opt.NoClipboard, opt.NoFileTransfer);
  cfg.lanes = lanes;
  auto cs = std::make_shared<core::clientSession>(std::move(cfg));
  (void)cs->SetTargets(tunnelList);

  std::weak_ptr<Impl> weak = weak_from_this();
  auto refresh = [weak] {
    if (auto self = weak.lock()) self->statusRefresh();
  };
  auto term = std::make_shared<terminal::terminalManager>(cs->senderPtr());
  {
    std::lock_guard lock(mu);
    term->shells = shells;
  }
  term->plainZsh = opt.TerminalPlainZsh;
  term->plainBash = opt.TerminalPlainBash;
  term->setOnChanged(refresh);
  if (t.OnTerminalManager) t.OnTerminalManager(*term);
  auto scr = std::make_shared<core::screenManager>(cs->senderPtr(), refresh);
  if (t.OnScreenManager) t.OnScreenManager(*scr);
  auto fm = files::newFileManager(cs->senderPtr(), log, opt.FileDir, opt.FileMaxSize,
                                  files::fileRuntime{cs->sender().executor(), cs->sender().tasks(), t.FileRate});
  {
    std::lock_guard lock(mu);
    terminal = term;
    screen = scr;
    curConn = link;
    curConnAt = readClocks(t).wall;
    curCS = cs;
    curFM = fm;
  }
  // An event since the attempt began saw no link to renew: this one is it.
  if (netEvents.load() != attemptNetEvents) link->closeNow();

  auto keepaliveDrop = std::make_shared<base::Mailbox<base::Error>>();
  auto& sender = cs->sender();
  sender.spawn("keepalive gorevinde beklenmeyen hata", [connCtx, link, log = log, tp = &t, keepaliveDrop] {
    return core::keepalive(connCtx, link, log, *tp, keepaliveDrop);
  });
  if (cs->switches().udpProbe) {
    sender.spawn("udp istatistik gorevinde beklenmeyen hata",
                 [connCtx, cs, every = t.UDPStatsEvery] { return core::runSessionUDPStats(connCtx, cs, every); });
  }
  core::startDeviceTasks(connCtx, cs, {g.posture, g.deviceCert, challenge, clientID, opt.Version, opt.IsService}, log);
  // The private-network node, when the service granted the network.
  auto [netCtx, cancelNet] = base::withCancel(connCtx);
  std::shared_ptr<wgnet::Node> node;
  if (g.wgNet) {
    node = co_await net::startNet(netCtx, cs->senderPtr(), netConfig());
    if (node) netRT.set(netCtx, node);
  }

  core::connState c;
  c.connCtx = connCtx;
  c.runCtx = run;
  c.cs = cs;
  c.terminal = term;
  c.screen = scr;
  c.fm = fm;
  c.netNode = node;
  c.netCtx = netCtx;
  c.noClipboard = opt.NoClipboard;
  c.settings = settings;
  c.log = log;
  c.timings = &t;
  c.statusRefresh = refresh;
  c.collect = [] { return metrics::Collect(); };
  c.updateCheck = [u = upd, run, ex = this->ex](std::string reason) {
    asio::co_spawn(
        ex, [u, run, reason = std::move(reason)] { return u->maybeUpdate(run, reason); }, asio::detached);
  };
  c.configUpdate = [this, cs](const protocol::ConfigUpdate& cu) {
    settings.apply(cu.Settings, log);
    cs->closeTunnelConns(cs->SetTargets(cu.Tunnels));
    obs->setTunnels(cu.Tunnels);
    {
      std::lock_guard lock(mu);
      tunnels = cu.Tunnels;
    }
    emitter->update([&](Status& s) { s.Tunnels = core::statusTunnels(cu.Tunnels); });
    log.info("tunel yapilandirmasi guncellendi", "tunel_sayisi", static_cast<std::int64_t>(cu.Tunnels.size()));
    for (const auto& tn : cu.Tunnels)
      log.info("tunel aktif", "adlar", core::joinHostnames(tn.Hostnames), "hedef", tn.Target);
  };

  const base::Duration idle = core::idleLimitFor(hb, t);
  std::optional<base::Error> result;
  for (;;) {
    auto msg = co_await link->read(connCtx, idle);
    if (!msg) {
      result = core::readEnd(msg.error(), connCtx, idle, keepaliveDrop->take());
      break;
    }
    if (msg->kind == session::msgKind::Binary) {
      core::dispatchFrame(c, base::asBytes(msg->data));
      continue;
    }
    if (auto end = co_await core::dispatchText(c, msg->data)) {
      result = std::move(end->result);
      break;
    }
  }

  // Teardown, in order.
  {
    std::lock_guard lock(mu);
    terminal.reset();
    screen.reset();
    if (curConn == link) {
      curConn.reset();
      curCS.reset();
      curFM.reset();
    }
  }
  term->closeAll();
  scr->closeAll();
  fm->closeAll();
  if (node) {
    node->Close();
    // The next link's node must not meet this one's route or interface half removed.
    co_await node->Closed();
    netRT.clear(node);
  }
  cancelNet();
  cs->closeAll();
  statusRefresh();
  cancelConn();
  // Nothing of this link outlives it: its tasks end before the next link starts.
  if (!co_await cs->drain(t.TeardownGrace)) {
    log.warn("baglanti gorevleri zamaninda bitmedi", "gorev",
             static_cast<std::int64_t>(cs->senderPtr()->tasks()->running()));
  }
  co_return result;
}

}  // namespace agent
