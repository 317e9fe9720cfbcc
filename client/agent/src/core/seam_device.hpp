#pragma once
// Where the device identity plugs into a connection: the certificate
// manager when the service granted "device_cert" with a challenge and a
// client id, and the posture task when it granted "posture".
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "core/client_session.hpp"

namespace agent::core {

struct deviceGrant {
  bool posture = false;
  bool deviceCert = false;
  std::string challenge;
  std::string clientID;
  std::string version;  // the agent's; empty: "dev"
  bool isService = false;
};

void startDeviceTasks(const base::Context& connCtx, const std::shared_ptr<clientSession>& cs, deviceGrant grant,
                      const base::Logger& log);

}  // namespace agent::core
