// The environment's off switches of direct paths and of the access log.
#include "env_switch.hpp"

#include <cstdlib>
#include <string>

#include "base/strings.hpp"
#include "wgnet/direct_env.hpp"
#include "wgnet/tun_mode.hpp"

namespace wgnet {

bool detail::envSwitchedOff(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string s = base::toLowerASCII(base::trimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

bool DirectDisabledByEnv() { return detail::envSwitchedOff("QUARNO_NET_DIRECT"); }

bool alogDisabledByEnv() { return detail::envSwitchedOff("QUARNO_NET_ACCESS_LOG"); }

}  // namespace wgnet
