#pragma once
// The command line of quarno-agent-host:
//   quarno-agent-host --server URL --token T --local URL [--ca FILE]
// "ws://host:port[/...]" is a plain link, "wss://host:port[/...]" a verified
// TLS link. What the flags leave unset comes from the configuration file.
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

struct HostArgs {
  std::optional<std::string> serverAddr;  // host:port
  std::optional<bool> insecure;
  std::optional<std::string> token;
  std::optional<std::string> localURL;
  std::optional<std::string> caPath;
};

base::Result<HostArgs> parseHostArgs(std::span<char*> args);

// The agent's settings: flags first, then the file's values.
struct HostSettings {
  std::string serverAddr;
  bool insecure = false;
  std::string token;
  std::string localURL;
  std::string caPath;
};
HostSettings resolveSettings(const HostArgs& args, const config::Config& file);
