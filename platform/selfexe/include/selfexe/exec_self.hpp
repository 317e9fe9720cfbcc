#pragma once
// Replaces the process image by a program file, keeping the process id: the
// parent (a service manager, a shell) keeps waiting for the same process.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace selfexe {

// Runs `path` with `args` (the first included) and the current environment,
// with an empty signal mask (a host that blocked signals to take them on a
// thread of its own would otherwise hand the new image its mask). Every
// descriptor of the process is expected to be close-on-exec. Returns only
// when the exec failed.
base::Error execImage(const std::string& path, const std::vector<std::string>& args);

}  // namespace selfexe
