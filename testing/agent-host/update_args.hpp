#pragma once
// The self-update flags of quarno-agent-host, a test program: the product
// has no way to set any of these. updateFlags() lists them with their help.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/timings.hpp"
#include "base/error.hpp"

// One flag of the command line: its name, the placeholder of its value
// (empty for a switch, which takes none) and its help, one line or more.
struct FlagInfo {
  std::string_view name;
  std::string_view value;
  std::string_view help;
};

struct UpdateArgs {
  std::optional<std::vector<std::string>> keys;
  std::vector<std::pair<std::string, base::Duration>> timings;
  std::string check;
  std::string sessionsFile;
  bool reportFds = false;
  std::string exitAfterWatchIf;
};

// The self-update flags, in the order the usage lists them.
std::span<const FlagInfo> updateFlags();
// False when `flag` is none of these.
base::Result<bool> parseUpdateFlag(std::string_view flag, const std::string& value, UpdateArgs& out);
void applyUpdateTimings(const UpdateArgs& args, agent::Timings& t);
