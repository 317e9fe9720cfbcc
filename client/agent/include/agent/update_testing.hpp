#pragma once
// Test-only settings of the agent's self-update, for test programs (and the
// test host program) alone: the product never sets them, so its built-in
// update keys, its own executable and the real restart apply.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent {

class Agent;

struct UpdateTestHooks {
  // Public keys that sign manifests, in place of the built-in ones.
  std::optional<std::vector<std::string>> keys{};
  // The executable the update replaces and whose side files it keeps;
  // empty: the running program's own.
  std::string exePath{};
  // Added to the count of open remote sessions.
  std::function<std::int64_t()> sessions{};
  // Runs once the update watch at the start of Run has decided.
  std::function<void()> afterWatch{};
  // Replaces the restart of the process image (tests that run in-process).
  std::function<void(const std::string& exe)> restart{};
};

// Takes effect for checks that start afterwards; call before Run.
void SetUpdateTestHooks(Agent& agent, UpdateTestHooks hooks);

}  // namespace agent
