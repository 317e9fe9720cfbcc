#include "logging/log_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace desktop {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string userCacheDir() {
  const std::string xdg = env("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return "";
  return home + "/.cache";
}

std::string logDir() {
  std::string base = userCacheDir();
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  return base + "/Quarno/logs";
}

}  // namespace desktop
