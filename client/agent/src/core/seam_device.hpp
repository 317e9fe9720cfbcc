#pragma once
// Per-connection tasks that start only when the service granted them: the
// device certificate and posture reports. Their subsystem comes with a later
// issue; until then a grant is noted and nothing is sent, so the service sees
// an agent that has nothing to report yet.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "core/client_session.hpp"

namespace agent::core {

void startDeviceTasks(const base::Context& connCtx, const std::shared_ptr<clientSession>& cs, bool deviceCert,
                      const std::string& challenge, const std::string& clientID, const base::Logger& log);

}  // namespace agent::core
