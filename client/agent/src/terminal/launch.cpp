#include "terminal/launch.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "terminal/discovery.hpp"
#include "terminal/launch_env.hpp"
#include "terminal/profiles.hpp"

extern char** environ;

namespace agent::terminal {
namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The first candidate base in which `ensure` succeeds; empty when none does.
template <class Ensure>
std::string firstWritable(const std::string& home, Ensure&& ensure) {
  for (const auto& base : profileBase(home)) {
    if (auto r = ensure(base)) return *r;
  }
  return {};
}

}  // namespace

userIdentity resolveUser(const discoverDeps& deps, const std::function<std::string(const std::string&)>& getenv) {
  const loginShell login = loginShellOf(deps);
  userIdentity u;
  if (deps.goos == "windows") {
    u.home = getenv("USERPROFILE");
  } else {
    u.home = getenv("HOME");
    if (u.home.empty() && login.entry) u.home = login.entry->Home;
    if (u.home.empty()) u.home = "/";
  }
  u.name = getenv("USER");
  if (u.name.empty()) u.name = getenv("LOGNAME");
  if (u.name.empty() && login.entry) u.name = login.entry->Name;
  if (u.name.empty()) u.name = deps.userName;
  return u;
}

launchSpec prepareLaunchWith(const discoverDeps& deps, const std::vector<std::string>& inherited,
                             const std::string& shellID, const std::string& shellPath, bool plainZsh, bool plainBash) {
  const userIdentity user = resolveUser(deps, deps.getenv);
  launchInput in;
  in.goos = deps.goos;
  in.shellID = shellID;
  in.shellPath = shellPath;
  in.environ = inherited;
  in.home = user.home;
  if (!isFolder(in.home)) in.home = "/";
  in.user = user.name;
  if (shellID == "zsh" && !plainZsh) in.zshDir = firstWritable(in.home, ensureZshProfile);
  if (shellID == "bash" && !plainBash) in.bashRC = firstWritable(in.home, ensureBashRC);
  return buildLaunch(in);
}

launchSpec prepareLaunch(const std::string& shellID, const std::string& shellPath, bool plainZsh, bool plainBash) {
  return prepareLaunchWith(realDiscoverDeps(), ownEnvironment(), shellID, shellPath, plainZsh, plainBash);
}

}  // namespace agent::terminal
