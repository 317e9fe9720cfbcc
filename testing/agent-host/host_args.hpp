#pragma once
// The command line of quarno-agent-host:
//   QUARNO_TOKEN=T quarno-agent-host --server URL --local URL [--ca FILE]
//   quarno-agent-host --server URL --token-file FILE --local URL [--ca FILE]
// with the further flags of hostFlags(); hostUsage() is what --help prints.
// The token is read from a file or the environment rather than the command
// line, which every user of the computer can read; --token T is still taken.
// What the flags leave unset comes from the configuration file.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "timing_list.hpp"
#include "update_args.hpp"

// The environment variable that carries the token.
inline constexpr std::string_view kTokenEnv = "QUARNO_TOKEN";

struct HostArgs {
  std::optional<std::string> serverAddr;  // host:port
  std::optional<bool> insecure;
  std::optional<std::string> token;
  std::optional<std::string> tokenFile;
  std::optional<std::string> localURL;
  std::optional<std::string> caPath;
  std::vector<std::string> servers;
  std::string nodeCache;
  bool pinned = false;
  std::optional<std::string> configPath;
  std::string netKey;  // the private-network key file
  std::vector<agent::NetShareSpec> netShares;
  std::vector<agent::NetAccessSpec> netAccess;
  TimingList netTimings;
  bool netTunUp = false;  // TUN mode switched on once the network is ready
  UpdateArgs update;
  bool help = false;  // --help or -h: print the usage, nothing else
};

// Every flag the host takes, the self-update ones last, in usage order.
std::vector<FlagInfo> hostFlags();
// How the host is started, then every flag with its value and help.
std::string hostUsage();

// Fails with "bilinmeyen secenek: X" for a flag not in hostFlags() (wherever
// it stands) and "deger eksik: X" for a flag whose value is missing.
base::Result<HostArgs> parseHostArgs(std::span<char*> args);

// The agent's settings: flags first, then the file's values.
struct HostSettings {
  std::string serverAddr;
  bool insecure = false;
  std::string token;
  std::string localURL;
  std::string caPath;
  // The flags' (or the environment's) value wins over the file's, also on reload.
  bool serverExplicit = false;
  bool tokenExplicit = false;
};
// The token is the first there is of: --token, the content of --token-file
// without surrounding white space, `envToken` (the value of QUARNO_TOKEN when
// set and not empty), the file's token. Fails when the token file cannot be
// read or holds nothing.
base::Result<HostSettings> resolveSettings(const HostArgs& args, const config::Config& file,
                                           std::optional<std::string> envToken);
