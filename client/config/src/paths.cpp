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

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The XDG base directory rule: a relative $XDG_CONFIG_HOME is to be ignored.
base::Result<std::string> UserConfigDir() {
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string PathIn(const std::string& userConfigDir) {
  std::string current = userConfigDir + "/quarno/config.json";
  if (exists(current)) return current;
  std::string legacy = userConfigDir + "/tavimok/config.json";
  if (exists(legacy)) return legacy;
  return current;
}

base::Result<std::string> Path() {
  auto dir = UserConfigDir();
  if (!dir) return base::fail(base::errorf("yapilandirma dizini alinamadi: %w", dir.error()));
  return PathIn(*dir);
}

std::string SystemPath() {
  const std::string programData = env("ProgramData");
  if (!programData.empty()) return programData + "/quarno/config.json";
  return "/etc/quarno/config.json";
}

}  // namespace config
