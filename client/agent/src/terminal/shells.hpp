#pragma once
// The interactive shells installed on this computer, each with a stable id
// and a display name, and the default among them. The handshake announces
// them; a remote terminal starts only a shell of this set.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/link.hpp"

namespace agent::terminal {

struct shellSet {
  std::vector<protocol::ShellInfo> List;
  std::string Default;  // empty when List is empty

  const protocol::ShellInfo* find(const std::string& id) const;
};

// One line of the user database.
struct passwdEntry {
  std::string Name;
  std::string Home;
  std::string Shell;
  int UID = 0;
};

// Every platform access of discovery and of the launch environment, so that
// tests can describe a computer instead of reading this one.
struct discoverDeps {
  std::string goos;  // "linux" in this build, "darwin", "windows"
  int uid = 0;
  std::string userName;  // empty when unknown
  std::function<std::string(const std::string&)> getenv;
  std::function<base::Result<std::string>(const std::string&)> lookPath;
  std::function<base::Result<std::string>(const std::string&)> readFile;
  // True when the path can be examined (following links) and is not a folder.
  std::function<bool(const std::string&)> exists;
};

discoverDeps realDiscoverDeps();
shellSet discoverShells();
shellSet discoverShellsWith(const discoverDeps& deps);

}  // namespace agent::terminal
