#pragma once
#include <string>

#include "base/error.hpp"

namespace config::detail {

// Once per path in the life of the process: copies the unreadable user file
// to path + ".bak" (0600) and prints the warning on stderr. Later calls for
// the same path, also concurrent ones, do nothing.
void backupCorrupt(const std::string& path, const base::Error& err);

}  // namespace config::detail
