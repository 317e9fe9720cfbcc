#pragma once
// The self-update flags of quarno-agent-host, a test program: the product
// has no way to set any of these.
//   --update-keys K1,K2          public keys that sign manifests (base64), in place of the built-in ones
//   --update-timings N=D,...     first, every, fetch, download, idle, poll, watch (Go durations: 200ms, 2s)
//   --check-update now|quiet     one forced check at start; prints its result as a JSON line and exits
//   --update-sessions-file PATH  the file's number is added to the open sessions that hold an update back
//   --report-fds                 prints the open descriptors at start ({"fds":[0,1,2]})
//   --exit-after-watch-if V      when this host's version is V: exit with status 3 right after the
//                                update watch at start, before any connection
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/timings.hpp"
#include "base/error.hpp"

struct UpdateArgs {
  std::optional<std::vector<std::string>> keys;
  std::vector<std::pair<std::string, base::Duration>> timings;
  std::string check;
  std::string sessionsFile;
  bool reportFds = false;
  std::string exitAfterWatchIf;
};

// Flags without a value.
bool isUpdateSwitch(std::string_view flag);
// False when `flag` is none of these.
base::Result<bool> parseUpdateFlag(std::string_view flag, const std::string& value, UpdateArgs& out);
void applyUpdateTimings(const UpdateArgs& args, agent::Timings& t);
