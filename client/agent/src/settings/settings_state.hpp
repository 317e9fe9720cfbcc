#pragma once
// Local permission ceilings combined with the settings the service pushes: a
// remote permission never exceeds its local ceiling, and a ceiling can be
// lowered and raised again without losing what the service said.
//
// A settingsState is a handle. A default-constructed one is the missing state
// of an agent before Run: its gates answer false, its readers their
// defaults, and its writers do nothing. Copies share one state; every
// operation is safe from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "protocol/metrics.hpp"
#include "protocol/settings.hpp"

namespace agent {

// The largest reconnect maximum the service may set: a longer one would keep
// an agent offline for hours after one failed attempt, whatever the service meant.
inline constexpr base::Duration maxBackoffCeiling = std::chrono::hours(1);

struct settingsOptions {
  bool noTerminal = false;
  bool noScreen = false;
  bool noAutoUpdate = false;
  // The logger's level holder, changed by the service's log level; may be null.
  std::shared_ptr<base::LevelVar> levelVar{};
};

// What setCaps did.
struct capsChange {
  Caps caps;
  bool terminalRevoked = false;  // the terminal permission went from allowed to refused
  bool screenRevoked = false;
};

class settingsState {
 public:
  // A new sample of host metrics; may return null.
  using collectFn = std::function<std::unique_ptr<protocol::Metrics>()>;

  // The missing state.
  settingsState() = default;
  static settingsState make(const settingsOptions& options);

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Takes in the service's settings (absent fields change nothing).
  void apply(const protocol::AgentSettings& settings, const base::Logger& log) const;
  void apply(const std::optional<protocol::AgentSettings>& settings, const base::Logger& log) const;

  // New local ceilings (absent = unchanged). Raising a ceiling restores what
  // the service last granted, or allows when it never spoke.
  capsChange setCaps(std::optional<bool> terminal, std::optional<bool> screen, const base::Logger& log) const;

  Caps snapshot() const;
  bool terminalAllowed() const;
  // Also gates file transfer and the clipboard.
  bool screenAllowed() const;
  bool autoUpdateEnabled() const;
  // The service's values when it set one above 0, else the default. The
  // reconnect maximum is held to maxBackoffCeiling.
  base::Duration maxBackoffOr(base::Duration fallback) const;
  base::Duration metricsEveryOr(base::Duration fallback) const;
  // The last log level text the service sent (empty when none).
  std::string logLevel() const;

  // The pong's sample: the cached one while younger than
  // metricsEveryOr(defaultReuse), else a new one from `collect` (collected
  // under the lock, so a slow collection holds up the gates meanwhile).
  std::shared_ptr<const protocol::Metrics> cachedMetrics(base::Time now, const collectFn& collect,
                                                         base::Duration defaultReuse = Timings{}.MetricsReuse) const;

 private:
  struct Impl;
  explicit settingsState(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
