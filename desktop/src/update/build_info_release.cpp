// The release values, weak so that an executable's own build unit replaces
// them (see build_info.hpp).
#include "update/build_info.hpp"
#include "updatesig/updatesig.hpp"

namespace desktop {

__attribute__((weak)) std::string_view desktopVersion() { return kVersion; }

__attribute__((weak)) std::vector<std::string> desktopUpdateKeys() {
  auto keys = updatesig::BuiltinKeys();
  return {keys.begin(), keys.end()};
}

}  // namespace desktop
