// Placeholder until the engine client is built: the engine counts as unreachable.
#include "desktop/docker_probe.hpp"

namespace desktop {

DockerProbe probeDocker(std::chrono::milliseconds) { return {"error", "container engine client not built"}; }

std::string classifyDockerErr(const base::Error* err) { return err == nullptr ? "ok" : "error"; }

}  // namespace desktop
