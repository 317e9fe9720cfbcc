#pragma once
// The system's python3 running a script for a test that checks our bytes
// against a Python library's own reading of them.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace wgtest {

// Runs python3 with `args` and an environment of PATH alone; its standard
// output goes to `out`. The exit code, or why it could not run.
base::Result<int> runPython(std::vector<std::string> args, std::string& out);

}  // namespace wgtest
