#pragma once
// Settings the service pushes in "hello_ack" and "config_update". Every field
// is optional on the wire: an absent flag, a non-positive number or an empty
// text leaves the agent's current value in force.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace protocol {

struct AgentSettings {
  std::optional<bool> AutoUpdate;
  std::optional<bool> AllowTerminal;
  std::optional<bool> AllowScreen;
  std::int64_t MetricsIntervalSec = 0;
  std::string LogLevel;
  std::int64_t ReconnectMaxBackoffSec = 0;
};
QN_JSON(AgentSettings,
        (AutoUpdate, "auto_update,omitempty"),
        (AllowTerminal, "allow_terminal,omitempty"),
        (AllowScreen, "allow_screen,omitempty"),
        (MetricsIntervalSec, "metrics_interval_sec,omitempty"),
        (LogLevel, "log_level,omitempty"),
        (ReconnectMaxBackoffSec, "reconnect_max_backoff_sec,omitempty"))

}  // namespace protocol
