#include "core/seam_device.hpp"

#include "device/cert_dir.hpp"
#include "device/cert_manager.hpp"
#include "device/cert_request.hpp"
#include "device/posture_task.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::core {

namespace {

base::Result<std::shared_ptr<device::deviceCertManager>> buildManager(const std::shared_ptr<clientSession>& cs,
                                                                      const deviceGrant& grant,
                                                                      const base::Logger& log) {
  auto dir = device::deviceCertDir();
  if (!dir) return base::fail(std::move(dir.error()));
  // The mailbox lives in the session; the requester holds the session through it.
  std::shared_ptr<device::certMailbox> replies(cs, &cs->certReply);
  std::shared_ptr<session::fileSink> sender = cs->senderPtr();
  const base::Duration wait = cs->sender().timings().DeviceCertReply;
  device::deviceCertManager::options o;
  o.dir = std::move(*dir);
  o.clientID = grant.clientID;
  o.log = log;
  o.request = [sender, replies, wait](base::Context ctx, std::string csr, bool renew) {
    return device::requestDeviceCert(std::move(ctx), sender, replies, wait, std::move(csr), renew);
  };
  return device::deviceCertManager::create(std::move(o));
}

}  // namespace

void startDeviceTasks(const base::Context& connCtx, const std::shared_ptr<clientSession>& cs, deviceGrant grant,
                      const base::Logger& log) {
  if (!grant.posture) return;
  auto& sender = cs->sender();
  const Timings& t = sender.timings();
  std::shared_ptr<device::deviceCertManager> devCert;
  if (grant.deviceCert && !grant.challenge.empty() && !grant.clientID.empty()) {
    auto built = buildManager(cs, grant, log);
    if (!built) {
      log.warn("cihaz sertifikasi baslatilamadi", "hata", built.error());
    } else {
      devCert = std::move(*built);
      std::weak_ptr<clientSession> weak = cs;
      devCert->setOnNew([weak] {
        if (auto live = weak.lock()) (void)live->postureKick.put(true);
      });
      sender.spawn("cihaz sertifikasi gorevinde beklenmeyen hata",
                   [connCtx, devCert, tp = &t] { return devCert->run(connCtx, *tp); });
    }
  }
  device::postureTask task;
  task.sender = cs->senderPtr();
  task.kick = std::shared_ptr<base::Mailbox<bool>>(cs, &cs->postureKick);
  task.env = device::realPostureEnv(grant.version, grant.isService, t.PostureCommand);
  task.devCert = devCert;
  task.challenge = grant.challenge;
  task.every = t.PostureEvery;
  task.resend = t.PostureResend;
  sender.spawn("durum raporu gorevinde beklenmeyen hata",
               [connCtx, task = std::move(task)] { return device::runPosture(connCtx, task); });
}

}  // namespace agent::core
