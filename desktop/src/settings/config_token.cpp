#include "desktop/config_file.hpp"

namespace desktop {

base::Result<void> openToken(Config& cfg) {
  if (cfg.TokenEnc.empty()) return {};
  if (!cfg.Token.empty()) {
    cfg.TokenEnc.clear();
    return {};
  }
  return base::fail("token cannot be decrypted on this system");
}

Config sealToken(Config cfg) {
  cfg.TokenEnc.clear();
  return cfg;
}

}  // namespace desktop
