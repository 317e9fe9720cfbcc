#pragma once
#include <string_view>

#include "base/error.hpp"

namespace config::detail {

// "op path: reason" for a failed system call, in the lower-case style of the
// rest of the error texts.
base::Error sysError(std::string_view op, std::string_view path, int errnum);

}  // namespace config::detail
