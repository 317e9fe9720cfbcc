#include "wgnet/direct_env.hpp"

#include <cstdlib>
#include <string>

#include "base/strings.hpp"

namespace wgnet {

bool DirectDisabledByEnv() {
  const char* v = std::getenv("QUARNO_NET_DIRECT");
  if (v == nullptr) return false;
  const std::string s = base::toLowerASCII(base::trimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

}  // namespace wgnet
