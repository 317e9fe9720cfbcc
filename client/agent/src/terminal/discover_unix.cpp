#include <algorithm>
#include <map>

#include "terminal/discovery.hpp"

namespace agent::terminal {
namespace {

// Where `id` lives: on the agent's PATH, else the first existing file of that
// name listed in the shells file.
std::string locate(const discoverDeps& deps, const std::string& id, const std::vector<std::string>& listed) {
  if (auto p = deps.lookPath(id); p && !p->empty()) return *p;
  for (const auto& path : listed) {
    if (baseName(path) == id && deps.exists(path)) return path;
  }
  return {};
}

}  // namespace

shellSet discoverUnix(const discoverDeps& deps) {
  const loginShell login = loginShellOf(deps);
  std::vector<std::string> listed;
  if (auto content = deps.readFile("/etc/shells")) listed = parseEtcShells(*content);

  std::map<std::string, std::string> found;
  for (const char* id : {"zsh", "bash", "fish", "sh"}) {
    if (auto path = locate(deps, id, listed); !path.empty()) found[id] = std::move(path);
  }
  std::string loginID;
  if (!login.shell.empty()) {
    loginID = std::string(baseName(login.shell));
    found[loginID] = login.shell;
  }

  shellSet set;
  auto add = [&](const std::string& id) {
    if (id.empty() || !found.contains(id) || set.find(id)) return;
    set.List.push_back(protocol::ShellInfo{id, shellDisplayName(id), found[id]});
  };
  for (const std::string& id :
       {std::string("zsh"), std::string("bash"), loginID, std::string("sh"), std::string("fish")}) {
    add(id);
  }
  for (const std::string& id : {std::string("zsh"), std::string("bash"), loginID, std::string("sh")}) {
    if (!id.empty() && set.find(id)) {
      set.Default = id;
      break;
    }
  }
  if (set.Default.empty() && !set.List.empty()) set.Default = set.List.front().ID;
  return set;
}

}  // namespace agent::terminal
