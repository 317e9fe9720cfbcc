#include "terminal/shells.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/sprintf.hpp"
#include "config/read_capped.hpp"
#include "process/look_path.hpp"
#include "terminal/discovery.hpp"

namespace agent::terminal {
namespace {

// The user database of a large directory can be big, but not this big.
constexpr std::size_t maxSystemFile = 16 * 1024 * 1024;

std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The agent's own PATH, searched as a child with the agent's environment would.
base::Result<std::string> lookPath(const std::string& name) {
  return process::lookPath(name, {"PATH=" + envValue("PATH")});
}

base::Result<std::string> readSystemFile(const std::string& path) {
  auto r = config::ReadCapped(path, maxSystemFile);
  if (!r) return base::fail(std::move(r.error().err));
  if (r->tooLarge) return base::fail(base::errorf("%s: dosya cok buyuk", path));
  return std::move(r->data);
}

bool existsNotFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name ? found->pw_name : "";
}

}  // namespace

const protocol::ShellInfo* shellSet::find(const std::string& id) const {
  for (const auto& s : List) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string shellDisplayName(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"sh", "sh (POSIX)"},          {"zsh", "Zsh"}, {"bash", "Bash"},         {"fish", "Fish"},
      {"cmd", "Komut Istemi (cmd)"}, {"wsl", "WSL"}, {"pwsh", "PowerShell 7"}, {"powershell", "Windows PowerShell"},
  };
  for (const auto& [key, name] : names) {
    if (key == id) return std::string(name);
  }
  return std::string(id);
}

discoverDeps realDiscoverDeps() {
  discoverDeps d;
  d.goos = "linux";
  d.uid = static_cast<int>(::getuid());
  d.userName = currentUserName();
  d.getenv = envValue;
  d.lookPath = lookPath;
  d.readFile = readSystemFile;
  d.exists = existsNotFolder;
  return d;
}

shellSet discoverShellsWith(const discoverDeps& deps) {
  return deps.goos == "windows" ? discoverWindows(deps) : discoverUnix(deps);
}

shellSet discoverShells() { return discoverShellsWith(realDiscoverDeps()); }

}  // namespace agent::terminal
