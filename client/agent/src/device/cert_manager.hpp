#pragma once
// The device key and its certificate for one connection.
//
// Built when the connection starts: the key is loaded from the device folder
// or made anew, and a stored certificate is taken when it still belongs to
// this key and client. `run` then keeps the certificate: it asks at once when
// none is held and again once two thirds of the validity have passed.
// `attest` signs posture reports from the posture task.
//
// Identity: a key is made anew only when the key file is missing or holds no
// P-256 key. A key file that exists but cannot be read (permissions, an I/O
// error) fails the build instead; the device's identity is never replaced on
// a transient error, and the next connection tries again.
//
// Threads: `mu_` guards the certificate fields; the key is fixed once built.
// The lock is never held while the service is asked.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/read_capped.hpp"
#include "device/device_key.hpp"
#include "protocol/device.hpp"

namespace agent::device {

// Wrapped when the service says that it issues no certificate to this device.
extern const base::Error errCertNotIssued;

// Sends a certificate request (PEM) and returns the service's answer.
using certRequester = std::function<boost::asio::awaitable<base::Result<protocol::DeviceCert>>(
    base::Context ctx, std::string csrPEM, bool renew)>;
// Reads a file of the device folder, at most `limit` bytes.
using fileReader =
    std::function<std::expected<config::FileRead, config::ReadFailure>(const std::string& path, std::size_t limit)>;

class deviceCertManager {
 public:
  struct options {
    std::string dir;
    std::string clientID;
    base::Logger log = base::Logger::discard();
    certRequester request;
    fileReader readFile = config::ReadCapped;
  };

  // Fails when the key can be neither loaded nor made and stored.
  static base::Result<std::shared_ptr<deviceCertManager>> create(options opts);

  // Called after a new certificate was stored (the posture task's kick).
  // Set before `run` starts.
  void setOnNew(std::function<void()> onNew) { onNew_ = std::move(onNew); }
  // The clock of every time decision; the system's by default.
  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }

  bool needsRenewal() const;
  base::Result<std::string> csrPEM() const;
  // One renewal attempt.
  boost::asio::awaitable<base::Result<void>> ensure(base::Context ctx);
  // Renews until `ctx` ends, waiting between attempts as `t` says.
  boost::asio::awaitable<void> run(base::Context ctx, const Timings& t);
  // The attestation of `report` for `challenge`; nothing without a
  // certificate, with an empty challenge, once the certificate has expired,
  // or when signing fails.
  std::optional<protocol::PostureAttest> attest(const std::string& challenge,
                                                const protocol::PostureReport& report) const;

  // The held certificate's text; empty without one.
  std::string certPEM() const;
  EVP_PKEY* key() const { return key_.get(); }

 private:
  explicit deviceCertManager(options opts);
  base::Result<void> loadOrCreateKey();
  void loadCert();
  std::string path(std::string_view name) const;

  options opts_;
  std::function<void()> onNew_;
  std::function<base::Time()> now_ = base::Time::now;
  keyPtr key_;

  mutable std::mutex mu_;
  std::string certPEM_;   // guarded by mu_
  base::Time notBefore_;  // guarded by mu_
  base::Time notAfter_;   // guarded by mu_
};

// A certificate file never comes near this size; a larger file is not ours.
inline constexpr std::size_t kDeviceFileLimit = 64 << 10;

}  // namespace agent::device
