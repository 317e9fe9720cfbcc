#pragma once
// What the self-update takes from the agent: its options, the current server
// address, the gate of automatic updates, the count of open remote sessions
// and the disconnect history. Filled by the agent; every function may be
// called from any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/timings.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace agent::session {

struct updatePort {
  std::string appKind;
  std::string version;
  std::string platform;  // the key of this build's file in a manifest ("linux/amd64")
  bool noAutoUpdate = false;
  bool insecure = false;  // "http" instead of "https"
  std::string caPath;     // trusted roots of the service's endpoint; empty: the system's
  const Timings* timings = nullptr;
  base::Logger log = base::Logger::discard();
  std::function<std::string()> serverAddr;
  std::function<bool()> autoUpdateEnabled;
  // Open terminal, screen and file-transfer sessions of the current link.
  std::function<std::int64_t()> sessionCount;
  // An entry of the disconnect history with this error text.
  std::function<void(const base::Error&)> recordDisconnect;
};

}  // namespace agent::session
