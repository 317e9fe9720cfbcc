#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/sprintf.hpp"
#include "config/config.hpp"

namespace config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The XDG base directory rule: $XDG_CONFIG_HOME when it is an absolute path
// (a relative one is to be ignored), else ~/.config.
base::Result<std::string> userConfigDir() {
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> UserConfigDir() { return userConfigDir(); }

base::Result<std::string> Path() {
  auto dir = userConfigDir();
  if (!dir) return base::fail(base::errorf("yapilandirma dizini alinamadi: %w", dir.error()));
  std::string current = *dir + "/quarno/config.json";
  if (exists(current)) return current;
  std::string legacy = *dir + "/tavimok/config.json";
  if (exists(legacy)) return legacy;
  return current;
}

std::string SystemPath() {
  const std::string programData = env("ProgramData");
  if (!programData.empty()) return programData + "/quarno/config.json";
  return "/etc/quarno/config.json";
}

}  // namespace config
