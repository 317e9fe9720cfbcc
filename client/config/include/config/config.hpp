#pragma once
// The shared configuration file of the agent, the command-line tools and the
// desktop: its paths, the agent's settings record with its defaults and
// legacy repairs, and loading with the precedence of user and system file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace config {

// The service's public endpoint; also what an empty or old local address becomes.
inline constexpr std::string_view DefaultServerAddr = "tunnel.quarno.io:443";

// The agent's and command-line client's settings. A default-constructed record
// holds the defaults. The key-name operations never touch the file: the
// caller loads, changes and saves.
struct Config {
  std::string ServerAddr{DefaultServerAddr};
  std::vector<std::string> Servers;
  bool ServerPinned = false;
  std::string Token;
  std::string LocalURL;
  std::string CACertPath;
  bool Insecure = false;
  bool EnableTerminal = false;
  bool EnableScreen = false;
  bool EnableDeploy = false;
  std::string AppRuntime;
  std::string AppDiskQuota;
  std::vector<std::string> AppDNS;
  bool AppRequireRuntime = false;
  bool AppHostedProfile = false;
  std::vector<std::string> Operators;
  std::string Language;

  // Value of a configuration key name ("token", "server", "enable_screen", ...).
  base::Result<std::string> Get(std::string_view key) const;
  // Stores the trimmed value under a key name; a bad flag leaves the record unchanged.
  base::Result<void> Set(std::string_view key, std::string_view value);
  // Resets a key name to its default.
  base::Result<void> Unset(std::string_view key);
  // Appends a trimmed operator name unless it is empty or already present
  // without regard to case; true when it was added.
  bool AddOperator(std::string_view name);

  bool operator==(const Config&) const = default;
};

QN_JSON(Config,
        (ServerAddr, "server_addr,omitempty"),
        (Servers, "servers,omitempty"),
        (ServerPinned, "server_pinned,omitempty"),
        (Token, "token"),
        (LocalURL, "local_url,omitempty"),
        (CACertPath, "ca_cert_path,omitempty"),
        (Insecure, "insecure,omitempty"),
        (EnableTerminal, "enable_terminal,omitempty"),
        (EnableScreen, "enable_screen,omitempty"),
        (EnableDeploy, "enable_deploy,omitempty"),
        (AppRuntime, "app_runtime,omitempty"),
        (AppDiskQuota, "app_disk_quota,omitempty"),
        (AppDNS, "app_dns,omitempty"),
        (AppRequireRuntime, "app_require_runtime,omitempty"),
        (AppHostedProfile, "app_hosted_profile,omitempty"),
        (Operators, "operators,omitempty"),
        (Language, "language,omitempty"))

// A loaded record and the error met on the way. The record is always usable:
// at worst it holds the defaults.
struct Loaded {
  Config cfg;
  std::optional<base::Error> err;
};

// Largest configuration file that is read or merged; a larger one counts as corrupt.
inline constexpr std::size_t MaxFileSize = 4 * 1024 * 1024;

// The user configuration directory: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config.
base::Result<std::string> UserConfigDir();

// The user's configuration file: "quarno/config.json" under the user
// configuration directory, or the legacy "tavimok" one while only that exists.
base::Result<std::string> Path();

// The system-wide file: under $ProgramData when set, else "/etc/quarno/config.json".
std::string SystemPath();

// Reads one file. A missing file gives the defaults without error; a read or
// decoding error gives the defaults (never a partly filled record) and the error.
Loaded LoadFile(const std::string& path);

// The effective configuration: the user file when it holds a token, else the
// system file when that does, else the user file's values. A user file that
// cannot be loaded is copied to a ".bak" file and reported once on stderr.
Loaded Load();

// Whether a local URL is one of the defaults of old versions.
bool IsLegacyDefaultLocalURL(std::string_view url);

}  // namespace config
