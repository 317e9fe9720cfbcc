// Replaced by the real discovery and launch code at merge.
#include <unistd.h>

#include "terminal/launch.hpp"
#include "terminal/shells.hpp"

extern char** environ;

namespace agent::terminal {

const protocol::ShellInfo* shellSet::find(const std::string& id) const {
  for (const auto& s : List) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

discoverDeps realDiscoverDeps() {
  discoverDeps deps;
  deps.goos = "linux";
  return deps;
}

shellSet discoverShellsWith(const discoverDeps&) {
  shellSet set;
  if (::access("/bin/sh", X_OK) == 0) {
    set.List.push_back(protocol::ShellInfo{"sh", "sh (POSIX)", "/bin/sh"});
    set.Default = "sh";
  }
  return set;
}

shellSet discoverShells() { return discoverShellsWith(realDiscoverDeps()); }

launchSpec prepareLaunch(const std::string&, const std::string& shellPath, bool, bool) {
  launchSpec spec{.path = shellPath, .args = {shellPath, "-l", "-i"}, .env = {}, .dir = "/"};
  for (char** e = environ; e && *e; ++e) spec.env.emplace_back(*e);
  if (const char* home = ::getenv("HOME")) spec.dir = home;
  spec.env.emplace_back("TERM=xterm-256color");
  return spec;
}

}  // namespace agent::terminal
