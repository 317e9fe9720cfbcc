#include "core/seam_device.hpp"

namespace agent::core {

void startDeviceTasks(const base::Context&, const std::shared_ptr<clientSession>&, bool deviceCert,
                      const std::string& challenge, const std::string& clientID, const base::Logger& log) {
  log.debug("cihaz durumu raporu bu surumde yok", "sertifika", deviceCert && !challenge.empty() && !clientID.empty());
}

}  // namespace agent::core
