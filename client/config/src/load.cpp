#include <cerrno>
#include <string>

#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/read_capped.hpp"
#include "corrupt_backup.hpp"

namespace config {
namespace {

// Values that older versions wrote as defaults and that mean "nothing chosen" now.
constexpr std::string_view legacyLocalURLs[] = {"http://localhost:8003", "http://localhost:8000",
                                                "http://localhost:3000"};
constexpr std::string_view legacyServerAddr = "localhost:8443";

void repairLegacy(Config& cfg) {
  if (cfg.ServerAddr.empty() || cfg.ServerAddr == legacyServerAddr) cfg.ServerAddr = DefaultServerAddr;
  if (IsLegacyDefaultLocalURL(cfg.LocalURL)) cfg.LocalURL.clear();
}

}  // namespace

bool IsLegacyDefaultLocalURL(std::string_view url) {
  url = base::trimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (auto legacy : legacyLocalURLs) {
    if (url == legacy) return true;
  }
  return false;
}

Loaded LoadFile(const std::string& path) {
  auto read = ReadCapped(path, MaxFileSize);
  if (!read) {
    if (read.error().errnum == ENOENT) return {};
    return {Config{}, read.error().err};
  }
  if (read->tooLarge) {
    auto cause = base::Error(base::sprintf("dosya %d bayttan buyuk", MaxFileSize));
    return {Config{}, base::errorf("ayar dosyasi bozuk: %w", cause)};
  }
  Config cfg;
  if (auto decoded = base::json::decode(read->data, cfg); !decoded) {
    // A partly filled record would mix the file's values with defaults.
    return {Config{}, base::errorf("ayar dosyasi bozuk: %w", decoded.error())};
  }
  repairLegacy(cfg);
  return {std::move(cfg), std::nullopt};
}

Loaded Load() {
  auto path = Path();
  Loaded user;
  if (path) {
    user = LoadFile(*path);
    if (user.err) detail::backupCorrupt(*path, *user.err);
    else if (!user.cfg.Token.empty()) return user;
  }
  Loaded system = LoadFile(SystemPath());
  if (!system.err && !system.cfg.Token.empty()) {
    system.err = user.err;
    return system;
  }
  if (!path) return {Config{}, path.error()};
  return user;
}

}  // namespace config
