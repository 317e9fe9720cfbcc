#include "settings/settings_state.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/saturate.hpp"

namespace agent {

namespace {

struct localCaps {
  bool terminal = false;
  bool screen = false;
};

struct effectiveSettings {
  bool allowTerminal = false;
  bool allowScreen = false;
  bool autoUpdate = false;
  base::Duration metricsEvery{0};
  base::Duration maxBackoff{0};
  std::string logLevel;
};

}  // namespace

struct settingsState::Impl {
  mutable std::shared_mutex mu;
  localCaps caps;
  effectiveSettings eff;
  std::optional<bool> remoteTerminal;
  std::optional<bool> remoteScreen;
  std::shared_ptr<base::LevelVar> levelVar;
  std::shared_ptr<const protocol::Metrics> lastMetrics;
  base::Time lastMetricsAt;

  // Under the write lock: the service's value for one permission.
  void applyRemote(bool value, bool localCaps::*ceiling, bool effectiveSettings::*allowed, std::optional<bool>& remote,
                   std::string_view changedMsg, std::string_view ignoredMsg, const base::Logger& log) {
    remote = value;
    const bool next = value && caps.*ceiling;
    if (next != eff.*allowed) {
      eff.*allowed = next;
      log.info(changedMsg, "izin", next);
    }
    if (value && !(caps.*ceiling)) log.warn(ignoredMsg);
  }

  // Under the write lock: a new local ceiling for one permission; true when it revoked the permission.
  bool applyCeiling(bool ceiling, bool localCaps::*slot, bool effectiveSettings::*allowed,
                    const std::optional<bool>& remote, std::string_view msg, const base::Logger& log) {
    caps.*slot = ceiling;
    const bool next = ceiling && remote.value_or(true);
    const bool revoked = eff.*allowed && !next;
    eff.*allowed = next;
    log.warn(msg, "tavan", ceiling, "etkin", next);
    return revoked;
  }

  Caps snapshotLocked() const {
    return Caps{.TerminalCap = caps.terminal,
                .ScreenCap = caps.screen,
                .TerminalEff = eff.allowTerminal,
                .ScreenEff = eff.allowScreen};
  }
};

settingsState settingsState::make(const settingsOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->caps = localCaps{.terminal = !options.noTerminal, .screen = !options.noScreen};
  impl->eff.allowTerminal = impl->caps.terminal;
  impl->eff.allowScreen = impl->caps.screen;
  impl->eff.autoUpdate = !options.noAutoUpdate;
  impl->levelVar = options.levelVar;
  return settingsState(std::move(impl));
}

void settingsState::apply(const std::optional<protocol::AgentSettings>& settings, const base::Logger& log) const {
  if (settings) apply(*settings, log);
}

void settingsState::apply(const protocol::AgentSettings& s, const base::Logger& log) const {
  if (!impl_) return;
  std::unique_lock lock(impl_->mu);
  auto& st = *impl_;
  if (s.AllowTerminal) {
    st.applyRemote(*s.AllowTerminal, &localCaps::terminal, &effectiveSettings::allowTerminal, st.remoteTerminal,
                   "uzak ayar: terminal izni",
                   "uzak ayar terminal izni acmak istedi ama yerel olarak kapali; YOK SAYILDI", log);
  }
  if (s.AllowScreen) {
    st.applyRemote(*s.AllowScreen, &localCaps::screen, &effectiveSettings::allowScreen, st.remoteScreen,
                   "uzak ayar: ekran izni", "uzak ayar ekran izni acmak istedi ama yerel olarak kapali; YOK SAYILDI",
                   log);
  }
  if (s.AutoUpdate) st.eff.autoUpdate = *s.AutoUpdate;
  if (s.MetricsIntervalSec > 0) st.eff.metricsEvery = base::secondsSat(s.MetricsIntervalSec);
  if (s.ReconnectMaxBackoffSec > 0) {
    st.eff.maxBackoff = std::min(base::secondsSat(s.ReconnectMaxBackoffSec), maxBackoffCeiling);
  }
  if (!s.LogLevel.empty() && s.LogLevel != st.eff.logLevel) {
    st.eff.logLevel = s.LogLevel;
    if (st.levelVar) {
      // A text that names no level is remembered but changes nothing.
      if (const auto level = base::parseLevel(s.LogLevel)) {
        st.levelVar->set(*level);
        log.info("uzak ayar: log seviyesi", "seviye", s.LogLevel);
      }
    }
  }
}

capsChange settingsState::setCaps(std::optional<bool> terminal, std::optional<bool> screen,
                                  const base::Logger& log) const {
  if (!impl_) return {};
  std::unique_lock lock(impl_->mu);
  auto& st = *impl_;
  capsChange out;
  if (terminal) {
    out.terminalRevoked = st.applyCeiling(*terminal, &localCaps::terminal, &effectiveSettings::allowTerminal,
                                          st.remoteTerminal, "yerel komut: terminal tavani degisti", log);
  }
  if (screen) {
    out.screenRevoked = st.applyCeiling(*screen, &localCaps::screen, &effectiveSettings::allowScreen, st.remoteScreen,
                                        "yerel komut: ekran tavani degisti", log);
  }
  out.caps = st.snapshotLocked();
  return out;
}

Caps settingsState::snapshot() const {
  if (!impl_) return {};
  std::shared_lock lock(impl_->mu);
  return impl_->snapshotLocked();
}

bool settingsState::terminalAllowed() const {
  if (!impl_) return false;
  std::shared_lock lock(impl_->mu);
  return impl_->eff.allowTerminal;
}

bool settingsState::screenAllowed() const {
  if (!impl_) return false;
  std::shared_lock lock(impl_->mu);
  return impl_->eff.allowScreen;
}

bool settingsState::autoUpdateEnabled() const {
  if (!impl_) return false;
  std::shared_lock lock(impl_->mu);
  return impl_->eff.autoUpdate;
}

base::Duration settingsState::maxBackoffOr(base::Duration fallback) const {
  if (!impl_) return fallback;
  std::shared_lock lock(impl_->mu);
  return impl_->eff.maxBackoff > base::Duration::zero() ? impl_->eff.maxBackoff : fallback;
}

base::Duration settingsState::metricsEveryOr(base::Duration fallback) const {
  if (!impl_) return fallback;
  std::shared_lock lock(impl_->mu);
  return impl_->eff.metricsEvery > base::Duration::zero() ? impl_->eff.metricsEvery : fallback;
}

std::string settingsState::logLevel() const {
  if (!impl_) return {};
  std::shared_lock lock(impl_->mu);
  return impl_->eff.logLevel;
}

std::shared_ptr<const protocol::Metrics> settingsState::cachedMetrics(base::Time now, const collectFn& collect,
                                                                      base::Duration defaultReuse) const {
  const auto fresh = [&]() -> std::shared_ptr<const protocol::Metrics> { return collect ? collect() : nullptr; };
  if (!impl_) return fresh();
  const base::Duration reuse = metricsEveryOr(defaultReuse);
  std::unique_lock lock(impl_->mu);
  auto& st = *impl_;
  if (st.lastMetrics && now.sub(st.lastMetricsAt) < reuse) return st.lastMetrics;
  st.lastMetrics = fresh();
  st.lastMetricsAt = now;
  return st.lastMetrics;
}

}  // namespace agent
