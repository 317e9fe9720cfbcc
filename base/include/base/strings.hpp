#pragma once
// Small text helpers in Go's spirit (ASCII only where Go is Unicode-aware and
// ASCII is all our inputs need).
#include <string>
#include <string_view>

namespace base {

// Go's strings.TrimSpace for ASCII white space: space, \t, \n, \v, \f, \r.
std::string_view trimSpace(std::string_view s);

std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// ASCII case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
