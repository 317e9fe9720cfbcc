#pragma once
// The running executable as the process started: its absolute path and the
// argument list it was started with, both read once before main runs.
//
// The kernel's own link ("/proc/self/exe") follows the file: after an update
// has moved the running file aside, it names the moved copy. The side files
// of an update belong to the install path, so that path is taken at start and
// kept.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace selfexe {

// Fails when the path could not be read at start.
base::Result<std::string> ownPath();

// The arguments the process was started with, the first included (empty
// when they could not be read).
const std::vector<std::string>& ownArgs();

}  // namespace selfexe
