#include <sys/wait.h>

#include <cstring>

#include "base/sprintf.hpp"
#include "process/command.hpp"

namespace process {

ExitStatus ExitStatus::fromWait(int waitStatus) {
  if (WIFEXITED(waitStatus)) return {WEXITSTATUS(waitStatus), 0};
  if (WIFSIGNALED(waitStatus)) return {-1, WTERMSIG(waitStatus)};
  return {};
}

std::string ExitStatus::text() const {
  if (signal == 0) return base::sprintf("cikis kodu %d", code);
  const char* name = ::sigabbrev_np(signal);
  return name ? base::sprintf("sinyalle bitti: %s", name) : base::sprintf("sinyalle bitti: %d", signal);
}

}  // namespace process
