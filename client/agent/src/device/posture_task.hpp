#pragma once
// The posture task of one connection: a report at once, then a look every
// tick, and a forced report whenever `kick` holds a token (kicks that arrive
// while one is pending merge into one).
//
// A tick sends nothing when the report equals the last one sent (every field
// but the type, the attestation included) and that one is younger than the
// resend age; since a fresh collection carries no attestation, a signed
// device sends at every tick. A failed send is not remembered. Nothing is
// logged.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/mailbox.hpp"
#include "device/cert_manager.hpp"
#include "device/posture_env.hpp"
#include "session/session_sender.hpp"

namespace agent::device {

struct postureTask {
  std::shared_ptr<session::fileSink> sender;
  std::shared_ptr<base::Mailbox<bool>> kick;
  postureEnv env;
  std::shared_ptr<deviceCertManager> devCert;  // none: reports go out unsigned
  std::string challenge;
  base::Duration every{};
  base::Duration resend{};
};

boost::asio::awaitable<void> runPosture(base::Context ctx, postureTask task);

}  // namespace agent::device
