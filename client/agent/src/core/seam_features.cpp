#include "core/seam_features.hpp"

#include <cstdlib>
#include <string>

#include "base/strings.hpp"

namespace agent::core {

bool videoEncoderAvailable() { return false; }

bool clipboardToolFound() { return false; }

bool directDisabledByEnv() {
  const char* v = std::getenv("QUARNO_NET_DIRECT");
  if (v == nullptr) return false;
  const std::string s = base::toLowerASCII(base::trimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

}  // namespace agent::core
