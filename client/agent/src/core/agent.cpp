// Agent: Run with its preparation and reconnect loop, and the host's calls.
#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/update_testing.hpp"
#include "base/context_asio.hpp"
#include "capture/shutdown.hpp"
#include "core/agent_impl.hpp"
#include "core/seam_netwatch.hpp"

namespace agent {

namespace asio = boost::asio;

Agent::Impl::Impl(Options o)
    : opt(std::move(o)),
      t(opt.timings),
      log(opt.Log),
      emitter(std::make_unique<core::statusEmitter>(opt.OnStatus)),
      upd(std::make_shared<update::updater>(updatePortFor())) {}

// The updater's tasks run on Run's io_context or inside a forced check, both
// of which end before the Agent (and this Impl) can go.
session::updatePort Agent::Impl::updatePortFor() {
  session::updatePort p;
  p.appKind = opt.AppKind;
  p.version = opt.Version;
  p.platform = core::platformName;
  p.noAutoUpdate = opt.NoAutoUpdate;
  p.insecure = opt.Insecure;
  p.caPath = opt.CACertPath;
  p.timings = &t;
  p.log = log;
  p.serverAddr = [this] { return serverAddr(); };
  p.autoUpdateEnabled = [this] {
    std::lock_guard lock(mu);
    return settings.autoUpdateEnabled();
  };
  p.sessionCount = [this] {
    std::shared_ptr<terminal::terminalManager> term;
    std::shared_ptr<core::screenManager> scr;
    std::shared_ptr<core::fileManager> fm;
    {
      std::lock_guard lock(mu);
      term = terminal;
      scr = screen;
      fm = curFM;
    }
    return (term ? term->count() : 0) + (scr ? scr->count() : 0) + (fm ? fm->count() : 0);
  };
  p.recordDisconnect = [this](const base::Error& err) { obs->recordDisconnect(err); };
  return p;
}

std::string Agent::Impl::serverAddr() const {
  std::shared_lock lock(cfgMu);
  return opt.ServerAddr;
}

std::string Agent::Impl::token() const {
  std::shared_lock lock(cfgMu);
  return opt.Token;
}

void Agent::Impl::emitState(std::string_view state, std::string message) {
  Status s;
  s.State = state;
  s.Message = std::move(message);
  emitter->emit(std::move(s));
}

void Agent::Impl::onNetworkEvent() {
  netChanged.store(true);
  netEvents.fetch_add(1);
  std::shared_ptr<session::linkPort> conn;
  {
    std::lock_guard lock(mu);
    conn = curConn;
  }
  if (conn) conn->closeNow();
  (void)wake.put(true);
}

asio::awaitable<base::Result<void>> Agent::Impl::run(base::Context ctx) {
  runCtx = ctx;
  obs->markStarted();
  {
    std::lock_guard lock(mu);
    settings = settingsState::make({opt.NoTerminal, opt.NoScreen, opt.NoAutoUpdate, opt.LogLevel});
  }
  qapp = std::make_shared<tunnels::qappTable>();
  if (opt.EnableDeploy) log.warn("uygulama dagitimi bu surumde yok; deploy istekleri reddedilecek");
  if (opt.OnReady) opt.OnReady(ctx);

  auto fns = core::makeLinkFns(opt);
  if (!fns) {
    emitState(StateFatal, fns.error().text());
    co_return base::fail(FatalError{fns.error().text(), std::nullopt}.toError());
  }
  dial = std::move(fns->dial);
  probe = std::move(fns->probe);
  emitState(StateConnecting, "sunucuya baglaniliyor");

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [u = upd, ctx] { return u->runUpdater(ctx); }, asio::detached);
  upd->startUpdateWatch(ctx, ex);
  asio::co_spawn(ex, core::watchNetwork(ctx, weak_from_this(), t), asio::detached);

  core::backoffPolicy policy(t);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    core::TLSFailure tls = core::TLSFailure::None;
    std::optional<base::Error> result = co_await connectOnce(ctx, tls);
    if (!ctx.done()) obs->recordDisconnect(result);

    bool expected = true;
    const bool changed = netChanged.compare_exchange_strong(expected, false);
    if (auto fatal = policy.noteResult(result, changed, std::chrono::steady_clock::now())) {
      emitState(StateFatal, std::string(core::keyInUseText));
      co_return base::fail(std::move(*fatal));
    }
    if (ctx.done()) {
      emitState(StateStopped, "durduruldu");
      co_return base::Result<void>();
    }
    if (result) {
      if (auto fe = FatalError::find(*result)) {
        emitState(StateFatal, fe->Msg);
        co_return base::fail(std::move(*result));
      }
    }

    const auto lasted = std::chrono::steady_clock::now() - started;
    auto w = policy.plan(result, lasted, tls);
    emitState(StateReconnecting, w.retryText);
    log.warn("baglanti koptu, yeniden denenecek", "hata", result ? result->text() : std::string("<nil>"), "bekleme",
             core::roundDuration(w.wait, std::chrono::milliseconds(1)));
    if (t.OnWait) t.OnWait(w.wait);

    auto [wctx, cancelWait] = base::withTimeout(ctx, w.wait);
    auto woke = co_await base::awaitTake(wctx, wake);
    cancelWait();
    if (ctx.done()) {
      emitState(StateStopped, "durduruldu");
      co_return base::Result<void>();
    }
    if (woke) {
      policy.reset();
      continue;
    }
    if (!w.cleanClose) {
      settingsState s;
      {
        std::lock_guard lock(mu);
        s = settings;
      }
      policy.grow(s.maxBackoffOr(t.BackoffMax));
    }
  }
}

Agent::Agent(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Agent::~Agent() = default;

base::Result<void> Agent::Run(base::Context ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ran) {
      capture::captureShutdown();
      return base::fail("Run bir Agent icin yalnizca bir kez cagrilabilir");
    }
    impl_->ran = true;
  }
  asio::io_context io(1);
  impl_->ex = io.get_executor();
  // Made after the link's loop, so that they end before it: work left on a
  // lane may still hold objects of the link's loop.
  auto lanes = std::make_shared<tunnels::originLanes>(tunnels::originLanes::defaultCount(), impl_->t);
  impl_->lanes = lanes;
  std::optional<base::Result<void>> result;
  // Everything Run starts lives on this child: a fatal end ends it too, so
  // that the loop below can return while the host's context is still live.
  auto [inner, endAll] = base::withCancel(ctx);
  asio::co_spawn(io, impl_->run(inner), [&, endAll = endAll](std::exception_ptr ep, base::Result<void> r) {
    endAll();
    if (ep) {
      result = base::fail(base::detail::errorFromException(ep));
    } else {
      result = std::move(r);
    }
  });
  // Per-connection tasks end with their contexts; the loop returns once every one has.
  // The thread sleeps in the kernel as soon as work runs out: a desktop
  // program shares its cores, and a thread that spins for the next message
  // burns one while traffic trickles and loses it when the cores are busy.
  impl_->ioThread = std::this_thread::get_id();
  io.run();
  impl_->ioThread = std::thread::id{};
  lanes->stop();
  capture::captureShutdown();
  return result ? std::move(*result) : base::fail("ajan beklenmedik bicimde durdu");
}

agent::Caps Agent::Caps() const {
  settingsState s;
  {
    std::lock_guard lock(impl_->mu);
    s = impl_->settings;
  }
  return s.snapshot();
}

agent::Caps Agent::SetCaps(std::optional<bool> terminal, std::optional<bool> screen) {
  return impl_->setCaps(terminal, screen);
}

agent::Caps Agent::Impl::setCaps(std::optional<bool> terminalOn, std::optional<bool> screenOn) {
  settingsState s;
  {
    std::lock_guard lock(mu);
    s = settings;
  }
  if (!s) return agent::Caps{};
  auto change = s.setCaps(terminalOn, screenOn, log);
  std::shared_ptr<terminal::terminalManager> term;
  std::shared_ptr<core::screenManager> scr;
  {
    std::lock_guard lock(mu);
    term = terminal;
    scr = screen;
  }
  if (change.terminalRevoked && term) term->closeAll();
  if (change.screenRevoked && scr) scr->closeAll();
  return change.caps;
}

void Agent::CloseSessions() {
  std::shared_ptr<terminal::terminalManager> term;
  std::shared_ptr<core::screenManager> scr;
  {
    std::lock_guard lock(impl_->mu);
    term = impl_->terminal;
    scr = impl_->screen;
  }
  if (term) term->closeAll();
  if (scr) scr->closeAll();
}

base::Result<void> Agent::CheckUpdateNow(base::Context ctx) {
  auto r = impl_->upd->checkNow(std::move(ctx), false);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

base::Result<std::string> Agent::CheckUpdateQuiet(base::Context ctx) {
  return impl_->upd->checkNow(std::move(ctx), true);
}

void SetUpdateTestHooks(Agent& agent, UpdateTestHooks hooks) { agent.impl_->upd->setTestHooks(std::move(hooks)); }

Status Agent::LastStatus() const { return impl_->emitter->last(); }

localctl::StatusInfo Agent::StatusInfo() const { return impl_->statusInfo(); }

NodeStatusView Agent::NodeStatus() const { return impl_->nodeStatus(); }

base::Result<localctl::ReloadInfo> Agent::Reload(base::Context) {
  auto file = impl_->loadReloadConfig();
  if (!file) return base::fail(std::move(file.error()));
  return impl_->applyReload(*file);
}

}  // namespace agent
