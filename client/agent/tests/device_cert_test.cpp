// The certificate manager against a scripted requester: the key on disk and
// when it is replaced, the renewal point, the service's answers and their
// errors and waits, and the attestation of posture reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <fstream>

#include "base/base64.hpp"
#include "base/context_asio.hpp"
#include "device/cert_dir.hpp"
#include "device/cert_manager.hpp"
#include "device/device_key.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "io_test_util.hpp"

namespace agent::device {
namespace {

using namespace base::ssl;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t kDay = 24 * 3600;

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// What the requester answers and what it was asked.
struct fakeService {
  const fixtures::TestCA* ca = nullptr;
  std::function<protocol::DeviceCert(const std::string& csr)> answer;
  std::vector<bool> renews;
  std::atomic<int> calls{0};

  // A certificate for the request, valid from `notBefore` for `validity`.
  protocol::DeviceCert signed_(const std::string& csr, fixtures::DeviceCertOrder o) const {
    o.requestPem = csr;
    auto pem = ca->issueDevice(o);
    EXPECT_TRUE(pem) << pem.error().text();
    return protocol::DeviceCert{.Type = "device_cert", .CertPEM = pem ? *pem : "", .CAPEM = ca->certPem()};
  }
};

asio::awaitable<base::Result<protocol::DeviceCert>> ask(std::shared_ptr<fakeService> svc, std::string csr, bool renew) {
  svc->renews.push_back(renew);
  ++svc->calls;
  co_return svc->answer(csr);
}

class DeviceCert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create();
    ASSERT_TRUE(d);
    tmp.emplace(std::move(*d));
    auto c = fixtures::TestCA::create();
    ASSERT_TRUE(c);
    ca.emplace(std::move(*c));
    svc->ca = &*ca;
    svc->answer = [this](const std::string& csr) { return svc->signed_(csr, {.notBeforeUnix = nowUnix() - 3600}); };
  }

  static std::int64_t nowUnix() { return base::Time::now().unixSeconds(); }
  std::filesystem::path dir() const { return *tmp / "conf" / "device"; }

  base::Result<std::shared_ptr<deviceCertManager>> build(std::string clientID = "client-1", fileReader read = {}) {
    deviceCertManager::options o;
    o.dir = dir();
    o.clientID = std::move(clientID);
    o.request = [s = svc](base::Context, std::string csr, bool renew) { return ask(s, std::move(csr), renew); };
    if (read) o.readFile = std::move(read);
    return deviceCertManager::create(std::move(o));
  }
  std::shared_ptr<deviceCertManager> mustBuild(std::string clientID = "client-1") {
    auto m = build(std::move(clientID));
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : nullptr;
  }
  base::Result<void> ensure(deviceCertManager& m) {
    return iotest::runToEnd(io, m.ensure(base::Context::background()));
  }

  asio::io_context io;
  std::optional<fixtures::TempDir> tmp;
  std::optional<fixtures::TestCA> ca;
  std::shared_ptr<fakeService> svc = std::make_shared<fakeService>();
};

TEST_F(DeviceCert, MakesAKeyOnceAndKeepsIt) {
  auto first = mustBuild();
  ASSERT_TRUE(first);
  const auto keyFile = dir() / "device_key.pem";
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  const std::string pem = readText(keyFile);
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  ::chmod(keyFile.c_str(), 0644);

  auto second = mustBuild();
  EXPECT_EQ(EVP_PKEY_eq(first->key(), second->key()), 1);
  EXPECT_EQ(readText(keyFile), pem);
  EXPECT_EQ(modeOf(keyFile), 0600u) << "the rewrite repairs the mode";
}

TEST_F(DeviceCert, ReplacesAKeyThatIsNoP256KeyAndIgnoresItsCertificate) {
  keyPtr p384(EVP_EC_gen("P-384"));
  auto p384pem = deviceKeyPEM(p384.get());
  ASSERT_TRUE(p384pem);
  for (const std::string& text : {*p384pem, std::string("garbage"), std::string()}) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(fixtures::writeFile(dir() / "device_key.pem", text));
    auto m = mustBuild();
    ASSERT_TRUE(m);
    EXPECT_NE(readText(dir() / "device_key.pem"), text);
    EXPECT_TRUE(parseDeviceKey(readText(dir() / "device_key.pem")));
  }
  // A certificate of the P-384 key stays unused once its key is gone.
  auto csr = certRequestPEM(p384.get(), "client-1");
  ASSERT_TRUE(csr);
  auto cert = ca->issueDevice({.requestPem = *csr, .notBeforeUnix = nowUnix() - 3600});
  ASSERT_TRUE(cert);
  ASSERT_TRUE(fixtures::writeFile(dir() / "device_key.pem", *p384pem));
  ASSERT_TRUE(fixtures::writeFile(dir() / "device_cert.pem", *cert));
  auto m = mustBuild();
  EXPECT_EQ(m->certPEM(), "");
  EXPECT_TRUE(m->needsRenewal());
}

TEST_F(DeviceCert, AKeyFileThatCannotBeReadIsNeverReplaced) {
  auto m = mustBuild();
  ASSERT_TRUE(m);
  const std::string before = readText(dir() / "device_key.pem");
  for (int err : {EACCES, EIO}) {
    auto failed = build("client-1", [err](const std::string& path, std::size_t) {
      return std::expected<config::FileRead, config::ReadFailure>(
          std::unexpect, config::ReadFailure{base::Error("open " + path + ": " + std::strerror(err)), err});
    });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find(std::strerror(err)), std::string::npos) << failed.error().text();
    EXPECT_EQ(readText(dir() / "device_key.pem"), before);
  }
}

TEST_F(DeviceCert, AKeyThatCannotBeStoredFailsTheBuild) {
  std::filesystem::create_directories(*tmp / "conf");
  ASSERT_TRUE(fixtures::writeFile(dir(), "a file where the folder should be"));
  auto m = build();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with("cihaz anahtari saklanamadi: ")) << m.error().text();
}

TEST_F(DeviceCert, StoresTheIssuedCertificateAndTheNextBuildLoadsIt) {
  auto m = mustBuild();
  int kicks = 0;
  m->setOnNew([&] { ++kicks; });
  auto r = ensure(*m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(svc->renews, std::vector<bool>{false});
  EXPECT_EQ(modeOf(dir() / "device_cert.pem"), 0600u);
  EXPECT_EQ(readText(dir() / "device_cert.pem"), m->certPEM());
  EXPECT_EQ(readText(dir() / "device_ca.pem"), ca->certPem());
  EXPECT_FALSE(m->needsRenewal());
  // Nothing to do while the certificate is fresh.
  ASSERT_TRUE(ensure(*m));
  EXPECT_EQ(svc->calls.load(), 1);

  auto next = mustBuild();
  EXPECT_EQ(next->certPEM(), m->certPEM());
  // Another client id on the same device: the stored certificate is not its own.
  auto other = mustBuild("client-2");
  EXPECT_EQ(other->certPEM(), "");
  ASSERT_TRUE(ensure(*other));
  EXPECT_EQ(svc->renews, (std::vector<bool>{false, false}));
}

TEST_F(DeviceCert, RenewsStrictlyAfterTwoThirdsOfTheValidity) {
  const std::int64_t t0 = nowUnix() - 3600;
  svc->answer = [&](const std::string& csr) { return svc->signed_(csr, {.notBeforeUnix = t0}); };
  auto m = mustBuild();
  ASSERT_TRUE(ensure(*m));
  const base::Time renewAt = base::Time::fromUnix(t0 + 60 * kDay);
  m->setClock([&] { return renewAt; });
  EXPECT_FALSE(m->needsRenewal());
  ASSERT_TRUE(ensure(*m));
  EXPECT_EQ(svc->calls.load(), 1);
  m->setClock([&] { return renewAt.add(1ns); });
  EXPECT_TRUE(m->needsRenewal());
  ASSERT_TRUE(ensure(*m));
  EXPECT_EQ(svc->renews, (std::vector<bool>{false, true}));
}

TEST_F(DeviceCert, AnExpiredCertificateOnDiskCountsAsHeld) {
  const std::int64_t t0 = nowUnix() - 10 * kDay;
  svc->answer = [&](const std::string& csr) {
    return svc->signed_(csr, {.notBeforeUnix = t0, .validitySeconds = 2 * kDay});
  };
  auto m = mustBuild();
  m->setClock([&] { return base::Time::fromUnix(t0 + kDay); });
  ASSERT_TRUE(ensure(*m));
  auto next = mustBuild();
  EXPECT_NE(next->certPEM(), "");
  svc->answer = [&](const std::string& csr) { return svc->signed_(csr, {.notBeforeUnix = nowUnix() - 60}); };
  ASSERT_TRUE(ensure(*next));
  EXPECT_EQ(svc->renews, (std::vector<bool>{false, true}));
}

TEST_F(DeviceCert, AnswersThatGiveNoCertificate) {
  const struct {
    const char* name;
    std::function<protocol::DeviceCert(const std::string&)> answer;
    std::string text;
    bool notIssued;
  } cases[] = {
      {"plan_required", [](auto&) { return protocol::DeviceCert{.Error = "plan yok", .ErrorCode = "plan_required"}; },
       "sunucu sertifika vermiyor (plan_required): plan yok", true},
      {"no_key", [](auto&) { return protocol::DeviceCert{.CertPEM = "x", .Error = "e", .ErrorCode = "no_key"}; },
       "sunucu sertifika vermiyor (no_key): e", true},
      {"code in other case", [](auto&) { return protocol::DeviceCert{.Error = "p", .ErrorCode = "PLAN_REQUIRED"}; },
       "sunucu sertifika vermedi (PLAN_REQUIRED): p", false},
      {"empty answer", [](auto&) { return protocol::DeviceCert{}; }, "sunucu sertifika vermedi (): ", false},
      {"malformed PEM", [](auto&) { return protocol::DeviceCert{.CertPEM = "-----BEGIN CERTIFICATE-----\n!!\n"}; },
       "sunucudan gelen sertifika anahtarimizla/kimligimizle uyusmuyor", false},
      {"another key", [this](auto& csr) { return svc->signed_(csr, {.otherKey = true, .notBeforeUnix = nowUnix()}); },
       "sunucudan gelen sertifika anahtarimizla/kimligimizle uyusmuyor", false},
      {"another client",
       [this](auto& csr) { return svc->signed_(csr, {.commonName = "client-9", .notBeforeUnix = nowUnix()}); },
       "sunucudan gelen sertifika anahtarimizla/kimligimizle uyusmuyor", false},
      {"expired",
       [this](auto& csr) {
         return svc->signed_(csr, {.notBeforeUnix = nowUnix() - 2 * kDay, .validitySeconds = kDay});
       },
       "sunucudan gelen sertifikanin suresi dolmus", false},
  };
  auto m = mustBuild();
  const std::string key = readText(dir() / "device_key.pem");
  for (const auto& c : cases) {
    svc->answer = c.answer;
    auto r = ensure(*m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(r.error().is(errCertNotIssued), c.notIssued) << c.name;
    EXPECT_EQ(m->certPEM(), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() / "device_cert.pem")) << c.name;
  }
  EXPECT_EQ(readText(dir() / "device_key.pem"), key);
}

TEST_F(DeviceCert, RunWaitsLongerOnlyForTheExactNotIssuedCodes) {
  Timings t;
  t.DeviceCertNotIssued = 1h;
  t.DeviceCertRetry = 20ms;
  t.DeviceCertRecheck = 1h;
  for (const auto& [code, manyCalls] : {std::pair{"plan_required", false}, std::pair{"PLAN_REQUIRED", true}}) {
    svc->calls = 0;
    svc->answer = [code = std::string(code)](auto&) { return protocol::DeviceCert{.Error = "e", .ErrorCode = code}; };
    auto m = mustBuild();
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 300ms);
    iotest::runToEnd(io, m->run(ctx, t));
    if (manyCalls)
      EXPECT_GE(svc->calls.load(), 3) << code;
    else
      EXPECT_EQ(svc->calls.load(), 1) << code;
  }
}

TEST_F(DeviceCert, AttestSignsOnlyWithAValidCertificateAndAChallenge) {
  protocol::PostureReport report{.Type = "posture_report", .OSName = "linux", .DiskEncrypted = "yes"};
  auto m = mustBuild();
  EXPECT_FALSE(m->attest("ch", report)) << "no certificate";
  const std::int64_t t0 = nowUnix() - 3600;
  svc->answer = [&](const std::string& csr) { return svc->signed_(csr, {.notBeforeUnix = t0}); };
  ASSERT_TRUE(ensure(*m));
  EXPECT_FALSE(m->attest("", report)) << "no challenge";
  m->setClock([&] { return base::Time::fromUnix(t0 + 90 * kDay); });
  EXPECT_FALSE(m->attest("ch", report)) << "at not-after";
  m->setClock([&] { return base::Time::fromUnix(t0 + 90 * kDay).add(-1ns); });
  auto a = m->attest("ch", report);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->CertPEM, m->certPEM());
  auto sig = base::decodeBase64Strict(a->Sig);
  ASSERT_TRUE(sig);
  const std::string text = report.SigningBytes("ch");
  mdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m->key()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()),
            1);
}

TEST(DeviceCertDir, BesideTheConfigurationFileElseAPrivateTemporaryFolder) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  EXPECT_EQ(deviceCertDirFor(std::string("/home/u/.config/quarno/config.json"), tmp->path(), 1000),
            "/home/u/.config/quarno/device");

  const base::Result<std::string> noConfig = base::fail("no home");
  const uid_t me = ::geteuid();
  const std::string mine = (tmp->path() / ("quarno-device-" + std::to_string(me))).string();
  auto made = deviceCertDirFor(noConfig, tmp->path(), me);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, mine);
  EXPECT_EQ(modeOf(mine), 0700u);

  ::chmod(mine.c_str(), 0755);
  EXPECT_TRUE(deviceCertDirFor(noConfig, tmp->path(), me)) << "our own folder is narrowed";
  EXPECT_EQ(modeOf(mine), 0700u);
  std::filesystem::remove(mine);
  std::filesystem::create_symlink(tmp->path(), mine);
  EXPECT_FALSE(deviceCertDirFor(noConfig, tmp->path(), me)) << "a link";
  std::filesystem::remove(mine);
  if (me != 0) GTEST_SKIP() << "a folder of another owner needs root to make";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(deviceCertDirFor(noConfig, tmp->path(), me)) << "owned by someone else";
}

}  // namespace
}  // namespace agent::device
