#pragma once
#include <string_view>

namespace config::detail {

// Equal under Unicode case folding (letters of any script); bytes that are not valid UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace config::detail
