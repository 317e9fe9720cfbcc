#pragma once
// A new pseudo-terminal. The master stays ours; the shell opens the slave by
// its path once it leads a session of its own, which makes the slave its
// controlling terminal. We never hold the slave open ourselves, so the
// master's read fails (EIO) once the shell and everything it started have
// let go of the terminal.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace agent::terminal {

struct ptyPair {
  int master = -1;  // close-on-exec; the caller owns it
  std::string slavePath;
};

base::Result<ptyPair> openPty();

// The window size, set through the master; errors are for the caller to ignore.
base::Result<void> resizePty(int master, std::uint16_t cols, std::uint16_t rows);

}  // namespace agent::terminal
