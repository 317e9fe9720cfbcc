#pragma once
// What to start and how it ended. A command is an argument vector and a whole
// environment, never a shell line: nothing of ours reaches the child unless
// the caller names it.
#include <string>
#include <vector>

namespace process {

struct Command {
  std::string program{};            // the file executed, as given: PATH is not searched
  std::vector<std::string> args{};  // after argv[0]
  std::vector<std::string> env{};   // "NAME=value" each: the child's whole environment
  std::string workDir{};            // empty: ours
  std::string argv0{};              // empty: `program` (a login shell passes "-zsh")
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // -1 when a signal ended it (or it was reaped by someone else)
  int signal = 0;  // 0 when it exited

  static ExitStatus fromWait(int waitStatus);
  bool success() const { return signal == 0 && code == 0; }
  // "cikis kodu 3", "sinyalle bitti: KILL".
  std::string text() const;
};

}  // namespace process
