#pragma once
// The steps of shell discovery, each open to tests through `discoverDeps`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/shells.hpp"

namespace agent::terminal {

// The user's database entry, when one was found, and the login shell: empty
// when none is set, when it only refuses logins or when its file is missing.
struct loginShell {
  std::optional<passwdEntry> entry;
  std::string shell;
};
loginShell loginShellOf(const discoverDeps& deps);

// The first entry with `uid`; else the first named `userName` (when not
// empty); else none. Comments, blank and malformed lines are skipped.
std::optional<passwdEntry> parsePasswd(std::string_view content, int uid, std::string_view userName);

// The absolute paths listed in a shells file, in order.
std::vector<std::string> parseEtcShells(std::string_view content);

std::string shellDisplayName(std::string_view id);

// Discovery on Unix systems: zsh, bash, the login shell, sh, fish.
shellSet discoverUnix(const discoverDeps& deps);
// Discovery on Windows: pwsh, powershell, cmd, wsl. Never runs in this build;
// its table is kept working for the day it does.
shellSet discoverWindows(const discoverDeps& deps);

// The last element of a '/'-separated path ("/bin/zsh" gives "zsh").
std::string_view baseName(std::string_view path);

}  // namespace agent::terminal
