#pragma once
// The settings file: where it is, loading with notices and the command-line
// client's token as a fallback, and saving merged with the other programs'
// keys. Nothing here needs the application object.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/config.hpp"

namespace desktop {

// The shared configuration file (the legacy "tavimok" one while it is the only
// one). Fails with the text of "cfg.noDir" when there is no user configuration folder.
base::Result<std::string> configPath();

// Settings text over the defaults: keys present replace them, unknown keys are
// ignored. Text that is not JSON, not an object, or has a value of the wrong
// type fails; nothing is repaired here.
base::Result<Config> decodeConfig(std::string_view text);

struct LoadedConfig {
  Config cfg;  // always usable: at worst the defaults
  std::optional<ConfigNotice> notice;
  std::optional<base::Error> err;  // its text is the notice's message, or the path error
};

// Reads the settings once at start. A file that cannot be decoded is moved
// away (backupConfigFile) and reported as "corrupt"; a stored protected token
// that cannot be opened moves the file away too ("decrypt") but keeps the other
// settings; an unreadable file is left in place ("read").
LoadedConfig loadConfigNotice();

// Moves the file to path + ".bak", or to path + "." + local "YYYYMMDD-HHMMSS"
// + ".bak" when the first name is taken. Returns the new name, or an empty
// text when the file could not be moved (it then stays in place).
std::string backupConfigFile(const std::string& path);

// Makes the token plain: a plain token wins over a protected one; a protected
// one alone cannot be opened on this platform and fails.
base::Result<void> openToken(Config& cfg);
// The record as written: never a protected token here.
Config sealToken(Config cfg);

// Without a token of its own, takes the command-line client's token (and its
// server address, when set) from the user file, then the system file.
Config withCLIFallback(Config cfg);

// Writes the settings into the file, keeping the other programs' keys in their
// places: owner-only, through a temporary file in the same folder that is
// flushed and renamed, one save at a time in the process. A failure leaves the
// old file as it was and no temporary file behind.
base::Result<void> saveConfig(const Config& cfg);

}  // namespace desktop
