#pragma once
// JSON for files that people read: the compact text of an encoded record,
// re-indented.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace config {

// Two spaces per level, one entry per line, ": " after keys, empty
// containers kept as {} and [], no trailing newline. Numbers keep their
// exact text. Fails on text that is not JSON.
base::Result<std::string> IndentJSON(std::string_view text);

}  // namespace config
