#pragma once
// How a remote terminal's shell starts: program, arguments, its whole
// environment and its working folder.
#include <string>
#include <vector>

namespace agent::terminal {

struct launchSpec {
  std::string path;               // the executable
  std::vector<std::string> args;  // args[0] is the executable itself
  std::vector<std::string> env;   // "NAME=value", the shell's whole environment
  std::string dir;                // the working folder
};

// The launch of the discovered shell `shellID` at `shellPath`; zsh and bash
// get the managed profile unless the matching `plain` option is set.
launchSpec prepareLaunch(const std::string& shellID, const std::string& shellPath, bool plainZsh, bool plainBash);

}  // namespace agent::terminal
