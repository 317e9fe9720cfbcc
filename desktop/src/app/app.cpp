// Creation of the application object, the shell's hooks, the background
// loops and the small helpers every other part of App uses.
#include "desktop/app.hpp"

#include "autostart/autostart.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "connection/traffic_stats.hpp"
#include "desktop/config_file.hpp"
#include "i18n/i18n.hpp"
#include "logging/err_ring.hpp"
#include "metrics/metrics.hpp"
#include "app/telemetry_sample.hpp"
#include "net/net_track.hpp"
#include "support/done_signal.hpp"
#include "support/task_group.hpp"
#include "update/build_info.hpp"

namespace desktop {

App::App(bool startHidden, AppDeps deps)
    : deps_(std::move(deps)),
      t_(deps_.timings),
      shellCtx_(base::withCancel(base::Context::background())),
      startHidden_(startHidden),
      traffic_(std::make_unique<TrafficStats>()),
      nt_(std::make_unique<netTrack>()),
      tasks_(std::make_unique<TaskGroup>()) {}

std::shared_ptr<App> App::NewApp(bool startHidden, AppDeps deps) {
  desktopLogger dl = deps.logger ? *deps.logger : newDesktopLogger();
  base::setDefaultLogger(dl.log);

  auto loaded = loadConfigNotice();
  if (loaded.err) dl.log.error("ayarlar yuklenemedi", "hata", *loaded.err);
  i18n::Set(i18n::Detect(loaded.cfg.Language));

  auto makeAuto = deps.autostart ? deps.autostart : [] { return autostart::New(); };
  auto manager = makeAuto();

  std::shared_ptr<App> app(new App(startHidden, std::move(deps)));
  app->cfg_ = std::move(loaded.cfg);
  app->cfgNotice_ = std::move(loaded.notice);
  app->status_.State = std::string(agent::StateStopped);
  app->status_.Message = tm("status.none");
  app->prevState_ = std::string(agent::StateStopped);
  if (manager) app->auto_ = std::move(*manager);
  app->log_ = dl.log;
  app->errs_ = dl.errs;
  app->logClose_ = dl.logClose;
  app->visible_ = !startHidden;
  app->log_.info("masaustu basladi", "surum", desktopVersion(), "os", kPlatform, "gizli", startHidden);
  return app;
}

App::~App() {
  shellCtx_.cancel();
  CancelDeviceLogin();
  {
    std::lock_guard lock(mu_);
    if (hasCancel_) cancel_();
    hasCancel_ = false;
  }
  tasks_->joinAll();
}

void App::spawn(std::function<void()> fn) { tasks_->spawn(std::move(fn)); }

void App::emit(std::string_view event, std::optional<std::string> payloadJSON) {
  if (auto s = shell_.lease()) s->emit(event, std::move(payloadJSON));
}

std::string App::saveFailText(const base::Error& err) const { return tm("app.saveFail", err.text()); }

void App::startup(Shell* shell) {
  shell_.attach(shell);
  if (auto ok = shell->initNotifications(); !ok) log_.warn("bildirimler baslatilamadi", "hata", ok.error());
  cleanupOldBinary();

  // Fit the window to the screen: only a screen smaller than the default
  // shrinks it (without centring).
  if (auto screens = shell->screens(); screens && !screens->empty()) {
    ScreenInfo scr = screens->front();
    for (const auto& s : *screens)
      if (s.current) scr = s;
    int w = 1040, h = 680;
    if (scr.width > 40) w = std::min(w, scr.width - 40);
    if (scr.height > 80) h = std::min(h, scr.height - 80);
    if (w < 1040 || h < 680) shell->setSize(w, h);
  }

  const base::Context ctx = shellCtx_.ctx;
  spawn([this, ctx] { telemetryLoop(ctx); });
  spawn([this, ctx] { serviceLoop(ctx); });
  spawn([this, ctx] { updateLoop(ctx); });

  std::optional<ConfigNotice> notice;
  {
    std::lock_guard lock(mu_);
    notice = cfgNotice_;
  }
  if (notice) log_.warn("ayar bildirimi", "tur", notice->Kind, "yedek", notice->Backup);
  if (shouldAutoConnect()) spawn([this] { connect("", false); });
}

void App::shutdown() {
  log_.info("masaustu kapaniyor");
  if (logClose_) (void)logClose_->Close();
}

bool App::endShell() {
  std::call_once(shellEnd_.once, [this] {
    shellCtx_.cancel();
    std::shared_ptr<DoneSignal> done;
    {
      std::lock_guard lock(mu_);
      if (hasCancel_) cancel_();
      hasCancel_ = false;
      done = done_;
    }
    // The agent's last status still finds the shell; what comes after the
    // limit, or from a call that outlives the wait, finds none.
    shellEnd_.agentStopped = done == nullptr || done->wait(t_.ExitWait);
    shell_.detach();
  });
  return shellEnd_.agentStopped;
}

void App::telemetryLoop(base::Context ctx) {
  while (sleepCtx(ctx, t_.TelemetryEvery)) {
    if (!visible_.load() || !IsAuthed()) continue;
    auto& source = metrics::Default();
    if (auto sample = source.Collect()) emitRecord("telemetry", telemetrySample(*sample, source.MeasuresPercentages()));
    auto [snap, changed] = traffic_->snapshot();
    if (changed) emitRecord("traffic", snap);
  }
}

void App::serviceLoop(base::Context ctx) {
  serviceLoopTick();
  while (sleepCtx(ctx, t_.ServiceEvery)) {
    if (IsAuthed()) serviceLoopTick();
  }
}

bool App::shouldAutoConnect() {
  std::lock_guard lock(mu_);
  return cfg_.AutoConnect && !base::trimSpace(cfg_.Token).empty();
}

}  // namespace desktop
