#pragma once
// The environment and command line a remote terminal's shell starts with:
// the agent's own environment plus a colour terminal, the user's identity,
// the shell, a completed PATH, a UTF-8 locale when none is set and, for zsh
// with the managed profile, the variables that route zsh through it.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "terminal/launch.hpp"
#include "terminal/shells.hpp"

namespace agent::terminal {

// One shell start.
struct launchInput {
  std::string goos;  // "linux" in this build; "darwin" and "windows" select their tables
  std::string shellID;
  std::string shellPath;
  std::vector<std::string> environ;  // the agent's own, "NAME=value"
  std::string home;
  std::string user;
  std::string zshDir;  // the managed zsh folder; empty when none
  std::string bashRC;  // the managed bash rc file; empty when none
  bool noPlugins = false;
};

// An environment under construction. A name keeps the place where it first
// appeared and its last value; on "windows" names compare without case.
class envMap {
 public:
  envMap(std::string goos, const std::vector<std::string>& entries);

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  std::string get(const std::string& name) const;  // empty when absent
  std::vector<std::string> list() const;           // "NAME=value", in order

 private:
  std::string key(const std::string& name) const;

  std::string goos;
  std::vector<std::string> order;  // keys
  std::map<std::string, std::string> vals;
  std::map<std::string, std::string> names;  // key -> the name as first written
};

// An envMap of "NAME=value" entries; one without "=" or starting with it is dropped.
envMap newEnvMap(std::string goos, const std::vector<std::string>& entries);

// The folders every shell's PATH ends up holding, after the inherited ones.
std::vector<std::string> pathDirsFor(const std::string& goos);
// `path` with each missing folder of `dirs` appended, in order.
std::string ensurePathDirs(const std::string& path, const std::vector<std::string>& dirs);
// True when a value names a UTF-8 encoding, in any case.
bool hasUTF8(const std::vector<std::string>& values);

std::vector<std::string> buildEnv(const launchInput& in);
launchSpec buildLaunch(const launchInput& in);

struct userIdentity {
  std::string home;
  std::string name;
};
// The user's home and name from the environment, else from the user database.
userIdentity resolveUser(const discoverDeps& deps, const std::function<std::string(const std::string&)>& getenv);

// prepareLaunch with its platform hooks and inherited environment given.
launchSpec prepareLaunchWith(const discoverDeps& deps, const std::vector<std::string>& inherited,
                             const std::string& shellID, const std::string& shellPath, bool plainZsh, bool plainBash);

}  // namespace agent::terminal
