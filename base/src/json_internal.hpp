#pragma once
#include <string_view>

#include "base/error.hpp"

namespace base::json::detail {

// Syntax check of a complete document without building it.
Result<void> validate(std::string_view text);

}  // namespace base::json::detail

namespace base::json::detail {

// Go's text of a float64 (or float32 when `single`): shortest round-trip
// digits, 'e' format below 1e-6 and from 1e21 on. `buf` must hold 64 bytes;
// returns the length. Only for finite values.
std::size_t formatFloat(char* buf, double v, bool single);

}  // namespace base::json::detail
