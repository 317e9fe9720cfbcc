#pragma once
// Validation tables other features share, built once before any message is handled.
#include <set>
#include <string>
#include <string_view>

namespace protocol {

// Names of an app's scheduled jobs: ^[a-z0-9]([a-z0-9-]{0,28}[a-z0-9])?$
// (the "--" rule is the caller's).
bool MatchesCronNamePattern(std::string_view name);

// A container's user: a user name or number, optionally ":" and a group name or number.
bool MatchesContainerUserPattern(std::string_view user);

// "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" (upper case; callers trim and
// upper-case a file name and check COM1-9 and LPT1-9 themselves).
const std::set<std::string, std::less<>>& ReservedDeviceNames();

}  // namespace protocol
