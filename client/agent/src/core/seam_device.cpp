#include "core/seam_device.hpp"

namespace agent::core {

void startDeviceTasks(const base::Context&, const std::shared_ptr<clientSession>&, bool deviceCert,
                      const std::string& challenge, const std::string& clientID, const base::Logger& log) {
  log.debug("cihaz durumu raporu bu surumde yok", "sertifika", deviceCert && !challenge.empty() && !clientID.empty());
}

void startUDPStats(const base::Context&, const std::shared_ptr<clientSession>&) {
  // No stream tunnel drops datagrams yet, so there is nothing to report.
}

}  // namespace agent::core
