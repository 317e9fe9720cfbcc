#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "config/config.hpp"
#include "desktop/config_file.hpp"
#include "settings/settings_text.hpp"

namespace desktop {

base::Result<std::string> configPath() {
  auto dir = config::UserConfigDir();
  if (!dir) return base::fail(detail::settingsError("cfg.noDir", dir.error()));
  return config::PathIn(*dir);
}

std::string backupConfigFile(const std::string& path) {
  std::string backup = path + ".bak";
  struct stat st{};
  if (::lstat(backup.c_str(), &st) == 0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    backup = path + "." + stamp + ".bak";
  }
  if (std::rename(path.c_str(), backup.c_str()) != 0) return "";
  return backup;
}

}  // namespace desktop
