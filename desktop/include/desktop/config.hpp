#pragma once
// The desktop's settings record. It lives in the shared configuration file
// beside the command-line client's keys (saving keeps theirs); the two records
// share the file and some keys, not their types.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"

namespace desktop {

// A default-constructed record holds the defaults.
struct Config {
  std::string ServerAddr{config::DefaultServerAddr};  // host with an optional port
  std::string Token;                                  // plain text here: no token protector on this platform
  std::string LocalURL;
  std::string CACertPath;
  bool Insecure = false;  // a plain link without TLS, not unchecked certificates
  bool AutoConnect = false;
  bool NoTerminal = false;
  bool NoScreen = false;
  bool EnableDeploy = false;
  bool TerminalPlainZsh = false;
  bool TerminalPlainBash = false;
  std::string TokenEnc;     // protected token of another platform's build: "dpapi:" + base64; never written here
  std::string SvcTokenSig;  // kept as read: only sign-out clears it
  bool NotifyDisabled = false;
  std::string Theme;  // "", "light" or "dark"
  bool HideToTray = true;
  std::string Language;  // empty follows the system
  std::int64_t LastPort = 0;
  std::vector<std::int64_t> RecentPorts{3000, 5173, 8080};  // newest first

  bool operator==(const Config&) const = default;
};

QN_JSON(Config,
        (ServerAddr, "server_addr"),
        (Token, "token"),
        (LocalURL, "local_url,omitempty"),
        (CACertPath, "ca_cert_path,omitempty"),
        (Insecure, "insecure,omitempty"),
        (AutoConnect, "auto_connect"),
        (NoTerminal, "no_terminal"),
        (NoScreen, "no_screen"),
        (EnableDeploy, "enable_deploy,omitempty"),
        (TerminalPlainZsh, "terminal_plain_zsh,omitempty"),
        (TerminalPlainBash, "terminal_plain_bash,omitempty"),
        (TokenEnc, "token_enc,omitempty"),
        (SvcTokenSig, "svc_token_sig,omitempty"),
        (NotifyDisabled, "notify_disabled,omitempty"),
        (Theme, "theme,omitempty"),
        (HideToTray, "hide_to_tray"),
        (Language, "language,omitempty"),
        (LastPort, "last_port,omitempty"),
        (RecentPorts, "recent_ports,omitempty"))

// Why the settings file was not used as stored. It stays for the life of the process.
struct ConfigNotice {
  std::string Kind{};    // "read", "corrupt" or "decrypt"
  std::string Backup{};  // where the file was moved; empty when it was not
  std::string Detail{};  // the error text

  // The text for the user, in the current language.
  std::string Message() const;

  bool operator==(const ConfigNotice&) const = default;
};

QN_JSON(ConfigNotice, (Kind, "kind"), (Backup, "backup,omitempty"), (Detail, "detail,omitempty"))

struct LanguageInfo {
  std::string Setting;    // the stored language, possibly empty
  std::string Effective;  // the language the catalogues use now
};

QN_JSON(LanguageInfo, (Setting, "setting"), (Effective, "effective"))

}  // namespace desktop
