#include <cerrno>

#include "agent/token_rule.hpp"
#include "base/sprintf.hpp"
#include "config/config.hpp"
#include "config/read_capped.hpp"
#include "desktop/config_file.hpp"

namespace desktop {
namespace {

constexpr std::string_view legacyServerAddr = "localhost:8443";

// What older versions or other programs left that means "nothing chosen".
void repairLoaded(Config& cfg) {
  if (cfg.RecentPorts.empty()) cfg.RecentPorts = Config{}.RecentPorts;
  if (config::IsLegacyDefaultLocalURL(cfg.LocalURL)) cfg.LocalURL.clear();
  if (cfg.ServerAddr.empty() || cfg.ServerAddr == legacyServerAddr) cfg.ServerAddr = config::DefaultServerAddr;
}

LoadedConfig withNotice(Config cfg, ConfigNotice notice) {
  base::Error err(notice.Message());
  return {std::move(cfg), std::move(notice), std::move(err)};
}

}  // namespace

base::Result<Config> decodeConfig(std::string_view text) {
  Config cfg;
  if (auto decoded = base::json::decode(text, cfg); !decoded) return base::fail(std::move(decoded.error()));
  return cfg;
}

Config withCLIFallback(Config cfg) {
  if (!cfg.Token.empty()) return cfg;
  const config::Loaded cli = config::Load();
  if (cli.err || cli.cfg.Token.empty()) return cfg;
  // A token that could never reach the link is not taken over.
  if (!agent::checkToken(cli.cfg.Token)) return cfg;
  cfg.Token = cli.cfg.Token;
  if (!cli.cfg.ServerAddr.empty()) cfg.ServerAddr = cli.cfg.ServerAddr;
  return cfg;
}

LoadedConfig loadConfigNotice() {
  auto path = configPath();
  if (!path) return {Config{}, std::nullopt, path.error()};

  // The shared file's own size bound: a larger file is never read whole, and
  // the next save would count it as corrupt anyway.
  auto read = config::ReadCapped(*path, config::MaxFileSize);
  if (!read) {
    if (read.error().errnum == ENOENT) return {withCLIFallback(Config{}), std::nullopt, std::nullopt};
    return withNotice(Config{}, {.Kind = "read", .Detail = read.error().err.text()});
  }
  base::Result<Config> decoded = base::fail(base::sprintf("ayar dosyasi %d bayttan buyuk", config::MaxFileSize));
  if (!read->tooLarge) decoded = decodeConfig(read->data);
  if (!decoded) {
    ConfigNotice notice{.Kind = "corrupt", .Backup = backupConfigFile(*path), .Detail = decoded.error().text()};
    return withNotice(withCLIFallback(Config{}), std::move(notice));
  }

  Config cfg = std::move(*decoded);
  std::optional<ConfigNotice> notice;
  if (auto opened = openToken(cfg); !opened) {
    notice = ConfigNotice{.Kind = "decrypt", .Backup = backupConfigFile(*path), .Detail = opened.error().text()};
    cfg.Token.clear();
    cfg.TokenEnc.clear();
  }
  cfg = withCLIFallback(std::move(cfg));
  repairLoaded(cfg);
  return {std::move(cfg), std::move(notice), std::nullopt};
}

}  // namespace desktop
