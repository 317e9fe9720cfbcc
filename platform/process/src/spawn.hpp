#pragma once
// posix_spawn with the house rules applied: explicit environment, close-from
// 3, default signals, a group or session of its own.
#include <sys/types.h>

#include <array>
#include <string>

#include "base/error.hpp"
#include "process/command.hpp"

namespace process::detail {

struct SpawnSetup {
  std::array<int, 3> stdio{-1, -1, -1};  // become 0, 1, 2; -1: /dev/null
  bool newSession = false;
  std::string terminal;  // opened as 0, 1, 2 after setsid: the controlling terminal
};

base::Result<pid_t> spawnProcess(const Command& command, const SpawnSetup& setup);

}  // namespace process::detail
