#pragma once
// Small text helpers with the rules of the configuration commands: white space
// is Unicode white space, flags compare after lower-casing.
#include <string>
#include <string_view>

namespace config::detail {

// Cuts leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Lower-cases ASCII letters and the capital dotted I (U+0130), which lowers to
// a plain "i"; other bytes are kept.
std::string lowerForMatch(std::string_view s);

// ASCII letters compared without regard to case; other bytes must be equal.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace config::detail
