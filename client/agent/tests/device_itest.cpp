// The device identity against the stand-in service: the request the agent
// sends, the certificate it stores and loads again, the timeline of posture
// reports, signatures checked by the openssl tool, and late answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/base64.hpp"
#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "protocol/device.hpp"

namespace agent::testing {
namespace {

// Output and exit status of a shell command line of the test's own.
std::pair<std::string, int> sh(const std::string& line) {
  auto run = fixtures::runShell(line);
  return {std::move(run.output), run.exit};
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class DeviceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create();
    ASSERT_TRUE(d);
    tmp.emplace(std::move(*d));
    ::setenv("XDG_CONFIG_HOME", (tmp->path() / "conf").c_str(), 1);
    so.handshake.ack.DeviceChallenge = "challenge-1";
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  Options options() {
    Options o = pinnedOptions();
    o.NoNet = true;
    o.timings.PostureEvery = 600ms;
    o.timings.PostureResend = 1h;
    o.timings.DeviceCertReply = 300ms;
    o.timings.DeviceCertRetry = 500ms;
    return o;
  }
  std::filesystem::path deviceDir() const { return tmp->path() / "conf" / "quarno" / "device"; }

  // Checks the report's signature with the openssl tool over the exact signing text.
  void expectVerifies(const protocol::PostureReport& r) {
    ASSERT_TRUE(r.Attest);
    auto sig = base::decodeBase64(r.Attest->Sig);
    ASSERT_TRUE(sig);
    ASSERT_TRUE(fixtures::writeFile(*tmp / "cert.pem", r.Attest->CertPEM));
    ASSERT_TRUE(fixtures::writeFile(*tmp / "data", r.SigningBytes("challenge-1")));
    ASSERT_TRUE(fixtures::writeFile(*tmp / "sig", std::string(sig->begin(), sig->end())));
    const std::string d = tmp->path().string();
    auto [pub, rc] = sh("openssl x509 -in " + d + "/cert.pem -pubkey -noout > " + d + "/pub.pem");
    ASSERT_EQ(rc, 0) << pub;
    auto [out, vrc] = sh("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig " + d + "/data");
    EXPECT_EQ(vrc, 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }

  std::optional<fixtures::TempDir> tmp;
  service::Options so;
};

TEST_F(DeviceIdentity, UnsignedAtConnectThenSignedOnceTheCertificateArrivesAndAtEveryTick) {
  // The certificate comes well after the first collection (about 100 ms
  // here) and well before the first tick.
  so.deviceCert.delay = 800ms;
  auto o = options();
  o.timings.DeviceCertReply = 3s;
  o.timings.PostureEvery = 2500ms;
  auto l = connectAgent(o, so);
  ASSERT_TRUE(l.conn);
  auto first = awaitRecord<protocol::PostureReport>(*l.conn, "posture_report");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Attest);
  EXPECT_EQ(first->OSName, "linux");
  EXPECT_EQ(first->ClientVersion, "dev");

  auto req = awaitRecord<protocol::DeviceCertRequest>(*l.conn, "device_cert_request");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->Renew);
  ASSERT_TRUE(fixtures::writeFile(*tmp / "csr.pem", req->CSRPEM));
  auto [text, rc] = sh("openssl req -in " + (*tmp / "csr.pem").string() + " -text -noout");
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Subject: CN = client-test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;

  const auto asked = std::chrono::steady_clock::now();
  auto forced = awaitRecord<protocol::PostureReport>(*l.conn, "posture_report");
  ASSERT_TRUE(forced);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1800ms) << "the new certificate forces a report before the tick";
  expectVerifies(*forced);
  // Unchanged facts, but signed: every tick sends.
  auto ticked = awaitRecord<protocol::PostureReport>(*l.conn, "posture_report", 3s);
  ASSERT_TRUE(ticked);
  EXPECT_TRUE(ticked->Attest);

  EXPECT_EQ(modeOf(deviceDir()), 0700u);
  EXPECT_EQ(modeOf(deviceDir() / "device_key.pem"), 0600u);
  EXPECT_EQ(modeOf(deviceDir() / "device_cert.pem"), 0600u);
  EXPECT_TRUE(l.agent->awaitLog("cihaz sertifikasi alindi"));
  l.agent->stop();

  // The next connection loads the certificate: its first report is signed and it asks for nothing.
  so.deviceCert.delay = {};
  auto again = connectAgent(options(), so);
  ASSERT_TRUE(again.conn);
  auto report = awaitRecord<protocol::PostureReport>(*again.conn, "posture_report");
  ASSERT_TRUE(report);
  expectVerifies(*report);
  EXPECT_FALSE(again.conn->nextRawOfType("device_cert_request", 300ms));
}

TEST_F(DeviceIdentity, ALateAnswerIsDroppedByTheNextRequest) {
  so.deviceCert.mode = service::DeviceCertScript::Mode::Answer;
  so.deviceCert.answer = protocol::DeviceCert{.Error = "gec kaldi", .ErrorCode = "late"};
  so.deviceCert.delay = 400ms;  // after the agent's 300 ms wait, before its next attempt
  auto l = connectAgent(options(), so);
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->nextRawOfType("device_cert_request", 5s));
  l.srv->setDeviceCert({});
  ASSERT_TRUE(l.conn->nextRawOfType("device_cert_request", 5s));
  EXPECT_TRUE(l.agent->awaitLog("cihaz sertifikasi alindi"));
  EXPECT_FALSE(l.agent->logLinesWith("device_cert yaniti zaman asimi").empty());
  EXPECT_TRUE(l.agent->logLinesWith("gec kaldi").empty()) << "the late refusal was never taken";
}

TEST_F(DeviceIdentity, WithoutAManagerReportsGoOutUnsigned) {
  // The device folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(deviceDir().parent_path());
  ASSERT_TRUE(fixtures::writeFile(deviceDir(), "x"));
  auto l = connectAgent(options(), so);
  ASSERT_TRUE(l.conn);
  EXPECT_TRUE(l.agent->awaitLog("cihaz sertifikasi baslatilamadi"));
  auto report = awaitRecord<protocol::PostureReport>(*l.conn, "posture_report");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Attest);
  EXPECT_FALSE(l.conn->nextRawOfType("device_cert_request", 300ms));
}

}  // namespace
}  // namespace agent::testing
