#pragma once
// Finding a program the way the child's environment would: the folders of
// PATH in `env` ("NAME=value" each, the explicit environment a command gets),
// in order. Only absolute folders count: a program is never taken from
// wherever the agent happens to run. Only executable regular files count: a
// folder or a file without the execute bit is passed over.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace process {

// The path of the first match. A name with a slash is not searched: it is
// the answer itself when it is an executable regular file. Not found:
// "exec: "<name>": executable file not found in $PATH".
base::Result<std::string> lookPath(std::string_view name, const std::vector<std::string>& env);

}  // namespace process
