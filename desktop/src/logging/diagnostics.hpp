#pragma once
// The diagnostics summary that the user copies to the clipboard for support.
//
// diagnosticsText is a pure function of what it is given: the application
// object copies its status, settings, settings notice and service state into
// a diagnosticsFacts under its lock, then builds the text outside it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace desktop {

struct diagnosticsFacts {
  std::string version;  // the desktop's version
  base::Time now;

  // The agent's status.
  std::string state;    // "connecting", "connected", "reconnecting", "stopped" or "fatal"
  std::string message;  // may be empty
  std::size_t tunnels = 0;

  // The settings, as stored.
  std::string serverAddr;
  std::string token;  // only tested for blankness, never printed

  // A command-line agent or system service found on this computer.
  struct serviceFacts {
    bool found = false;
    bool service = false;  // the system service rather than a user's agent
    std::int64_t pid = 0;
    std::string version;
    bool connected = false;
    std::string state;
  } svc;

  // The notice of the last settings load, when there was one.
  struct noticeFacts {
    std::string kind;
    std::string detail;
  };
  std::optional<noticeFacts> notice;

  std::string logFolder;            // logDir()
  std::vector<std::string> recent;  // the ring of recent warnings, oldest first
};

// One line each, every line ending in "\n": the version; OS, architecture and
// the compiler that built the program; the time; the server; whether signed
// in; the state; the status message (when there is one); the tunnel count;
// the service found (when one was); the settings notice (when there is one);
// the log folder; the recent warnings (when there are any), indented by two
// spaces. The message and the notice's detail pass redactSecrets.
std::string diagnosticsText(const diagnosticsFacts& facts);

}  // namespace desktop
