#include "protocol/validation.hpp"

#include <re2/re2.h>

namespace protocol {

namespace {

// Built on first use under the static-initialisation guard, then only read.
const RE2& cronNamePattern() {
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,28}[a-z0-9])?$");
  return re;
}

const RE2& containerUserPattern() {
  static const RE2 re(
      "^(?:[a-z_][a-z0-9_-]{0,31}|[0-9]{1,10})(?::(?:[a-z_][a-z0-9_-]{0,31}|[0-9]{1,10}))?$");
  return re;
}

}  // namespace

bool MatchesCronNamePattern(std::string_view name) { return RE2::FullMatch(name, cronNamePattern()); }

bool MatchesContainerUserPattern(std::string_view user) { return RE2::FullMatch(user, containerUserPattern()); }

const std::set<std::string, std::less<>>& ReservedDeviceNames() {
  static const std::set<std::string, std::less<>> names{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  return names;
}

}  // namespace protocol
