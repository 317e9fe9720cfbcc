#pragma once
// Whether a local container engine answers, as the deployment settings show it.
#include <chrono>
#include <string>

#include "base/error.hpp"

namespace desktop {

struct DockerProbe {
  std::string state;   // "ok", "off", "denied" or "error"
  std::string detail;  // with "ok" the engine's version (may be empty), else the error's text
};

// Pings the engine the environment names and asks for its version, both
// within `limit`. Blocking: it runs its own I/O and returns when done.
DockerProbe probeDocker(std::chrono::milliseconds limit);

// "ok" for no error, else "denied", "off" or "error" by what the error says.
std::string classifyDockerErr(const base::Error* err);

}  // namespace desktop
