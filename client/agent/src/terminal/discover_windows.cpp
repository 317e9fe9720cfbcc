#include "terminal/discovery.hpp"

namespace agent::terminal {
namespace {

std::string envOr(const discoverDeps& deps, const char* name, const char* fallback) {
  std::string v = deps.getenv(name);
  return v.empty() ? fallback : v;
}

// The shell on the PATH, else at its usual place when that file exists.
std::string onPathOr(const discoverDeps& deps, const std::string& name, const std::string& usual) {
  if (auto p = deps.lookPath(name); p && !p->empty()) return *p;
  return deps.exists(usual) ? usual : std::string();
}

}  // namespace

shellSet discoverWindows(const discoverDeps& deps) {
  const std::string system32 = envOr(deps, "SystemRoot", "C:\\Windows") + "\\System32";
  const std::string programFiles = envOr(deps, "ProgramFiles", "C:\\Program Files");

  std::string cmd = deps.getenv("COMSPEC");
  if (cmd.empty() || !deps.exists(cmd)) cmd = onPathOr(deps, "cmd", system32 + "\\cmd.exe");
  const std::pair<const char*, std::string> candidates[] = {
      {"pwsh", onPathOr(deps, "pwsh", programFiles + "\\PowerShell\\7\\pwsh.exe")},
      {"powershell", onPathOr(deps, "powershell", system32 + "\\WindowsPowerShell\\v1.0\\powershell.exe")},
      {"cmd", cmd},
      {"wsl", onPathOr(deps, "wsl", system32 + "\\wsl.exe")},
  };

  shellSet set;
  for (const auto& [id, path] : candidates) {
    if (path.empty()) continue;
    set.List.push_back(protocol::ShellInfo{id, shellDisplayName(id), path});
    if (set.Default.empty() && std::string_view(id) != "wsl") set.Default = id;
  }
  return set;
}

}  // namespace agent::terminal
