#include "device/cert_manager.hpp"

#include <cerrno>

#include "base/base64.hpp"
#include "base/sprintf.hpp"
#include "config/secret_file.hpp"
#include "device/device_key.hpp"
#include "session/sleep.hpp"

namespace agent::device {

namespace asio = boost::asio;

const base::Error errCertNotIssued = base::Error::named("sunucu sertifika vermiyor");

namespace {

constexpr std::string_view kKeyFile = "device_key.pem";
constexpr std::string_view kCertFile = "device_cert.pem";
constexpr std::string_view kCAFile = "device_ca.pem";

base::Error refusal(const protocol::DeviceCert& reply) {
  // The test is exact: a code in other letter case is another code.
  if (reply.ErrorCode == "plan_required" || reply.ErrorCode == "no_key")
    return base::errorf("%w (%s): %s", errCertNotIssued, reply.ErrorCode, reply.Error);
  return base::errorf("sunucu sertifika vermedi (%s): %s", reply.ErrorCode, reply.Error);
}

}  // namespace

deviceCertManager::deviceCertManager(options opts) : opts_(std::move(opts)) {}

base::Result<std::shared_ptr<deviceCertManager>> deviceCertManager::create(options opts) {
  std::shared_ptr<deviceCertManager> m(new deviceCertManager(std::move(opts)));
  if (auto r = m->loadOrCreateKey(); !r) return base::fail(std::move(r.error()));
  m->loadCert();
  return m;
}

std::string deviceCertManager::path(std::string_view name) const { return opts_.dir + "/" + std::string(name); }

base::Result<void> deviceCertManager::loadOrCreateKey() {
  const std::string file = path(kKeyFile);
  auto read = opts_.readFile(file, kDeviceFileLimit);
  // Only a key that is not there (or no key) is replaced; any other read
  // failure may pass, and the identity must survive it.
  if (!read && read.error().errnum != ENOENT && read.error().errnum != ENOTDIR) return base::fail(read.error().err);
  if (read && !read->tooLarge) {
    if (auto key = parseDeviceKey(read->data)) {
      key_ = std::move(key);
      // Repairs the modes; the bytes stay as they were, replaced atomically.
      (void)config::WriteSecretFile(file, read->data);
      return {};
    }
  }
  auto key = newDeviceKey();
  if (!key) return base::fail(std::move(key.error()));
  auto pem = deviceKeyPEM(key->get());
  if (!pem) return base::fail(std::move(pem.error()));
  if (auto r = config::WriteSecretFile(file, *pem); !r)
    return base::fail(base::errorf("cihaz anahtari saklanamadi: %w", r.error()));
  key_ = std::move(*key);
  return {};
}

void deviceCertManager::loadCert() {
  auto read = opts_.readFile(path(kCertFile), kDeviceFileLimit);
  if (!read || read->tooLarge) return;
  auto validity = parseCert(read->data, key_.get(), opts_.clientID);
  if (!validity) return;
  std::lock_guard lock(mu_);
  certPEM_ = std::move(read->data);
  notBefore_ = validity->notBefore;
  notAfter_ = validity->notAfter;
}

bool deviceCertManager::needsRenewal() const {
  std::lock_guard lock(mu_);
  if (certPEM_.empty()) return true;
  const auto span = notAfter_.sub(notBefore_);
  // Two thirds of the span, truncated toward zero, without overflowing for
  // any span: 2a/3 == 2(a/3) + 2(a%3)/3 for integer a.
  const base::Time renewAt = notBefore_.add(span / 3 * 2 + span % 3 * 2 / 3);
  return now_() > renewAt;
}

base::Result<std::string> deviceCertManager::csrPEM() const { return certRequestPEM(key_.get(), opts_.clientID); }

std::string deviceCertManager::certPEM() const {
  std::lock_guard lock(mu_);
  return certPEM_;
}

asio::awaitable<base::Result<void>> deviceCertManager::ensure(base::Context ctx) {
  if (!needsRenewal()) co_return base::Result<void>{};
  const bool renew = !certPEM().empty();
  auto csr = csrPEM();
  if (!csr) co_return base::fail(std::move(csr.error()));
  auto reply = co_await opts_.request(ctx, std::move(*csr), renew);
  if (!reply) co_return base::fail(std::move(reply.error()));
  if (!reply->Error.empty() || reply->CertPEM.empty()) co_return base::fail(refusal(*reply));
  auto validity = parseCert(reply->CertPEM, key_.get(), opts_.clientID);
  if (!validity) co_return base::fail("sunucudan gelen sertifika anahtarimizla/kimligimizle uyusmuyor");
  if (!(validity->notAfter > now_())) co_return base::fail("sunucudan gelen sertifikanin suresi dolmus");
  if (auto r = config::WriteSecretFile(path(kCertFile), reply->CertPEM); !r) co_return base::fail(std::move(r.error()));
  if (!reply->CAPEM.empty()) (void)config::WriteSecretFile(path(kCAFile), reply->CAPEM);
  {
    std::lock_guard lock(mu_);
    certPEM_ = reply->CertPEM;
    notBefore_ = validity->notBefore;
    notAfter_ = validity->notAfter;
  }
  opts_.log.info("cihaz sertifikasi alindi", "bitis", base::formatRFC3339(validity->notAfter));
  if (onNew_) onNew_();
  co_return base::Result<void>{};
}

asio::awaitable<void> deviceCertManager::run(base::Context ctx, const Timings& t) {
  base::Duration delay{};
  for (;;) {
    if (!co_await session::sleepFor(ctx, delay)) co_return;
    auto r = co_await ensure(ctx);
    if (r) {
      delay = t.DeviceCertRecheck;
      continue;
    }
    opts_.log.warn("cihaz sertifikasi alinamadi", "hata", r.error());
    delay = r.error().is(errCertNotIssued) ? t.DeviceCertNotIssued : t.DeviceCertRetry;
  }
}

std::optional<protocol::PostureAttest> deviceCertManager::attest(const std::string& challenge,
                                                                 const protocol::PostureReport& report) const {
  std::lock_guard lock(mu_);
  if (certPEM_.empty() || challenge.empty() || !(now_() < notAfter_)) return std::nullopt;
  auto sig = signSHA256(key_.get(), report.SigningBytes(challenge));
  if (!sig) return std::nullopt;
  return protocol::PostureAttest{certPEM_, base::encodeBase64(*sig)};
}

}  // namespace agent::device
