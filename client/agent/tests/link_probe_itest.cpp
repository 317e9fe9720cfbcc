// The probe of a server address: a real connect and, for a TLS link, the
// same verified TLS handshake as the link's dial, timed; every failure fails.
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.hpp"
#include "link/probe.hpp"
#include "link_test_server.hpp"

namespace agent::link {
namespace {

using namespace linktest;
using namespace std::chrono_literals;

class LinkProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  struct outcome {
    base::Result<base::Duration> rtt;
    std::chrono::steady_clock::duration took;
  };
  outcome probeOf(const std::string& addr, std::shared_ptr<const TlsConfig> tls,
                  base::Duration limit = std::chrono::seconds(5)) {
    const auto started = std::chrono::steady_clock::now();
    auto rtt = runOn(io, [&] {
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
      (void)cancel;
      return probe(ctx, addr, tls);
    });
    return {std::move(rtt), std::chrono::steady_clock::now() - started};
  }
  std::shared_ptr<const TlsConfig> caTrust() {
    auto tls = setupTLS(pki->path("ca.pem"));
    EXPECT_TRUE(tls) << tls.error().text();
    return tls ? *tls : nullptr;
  }
  static std::string local(const TestServer& s, const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(s.port());
  }

  static TestPki* pki;
  asio::io_context io;
};
TestPki* LinkProbe::pki = nullptr;

TEST_F(LinkProbe, TimesTheConnectAndTheVerifiedHandshake) {
  ASSERT_TRUE(pki->ok()) << "openssl could not make the test CA";
  TestServer plain(ServerOptions{});
  auto p = probeOf(local(plain), nullptr);
  ASSERT_TRUE(p.rtt) << p.rtt.error().text();
  EXPECT_GT(*p.rtt, base::Duration::zero());

  TestServer secure(ServerOptions::withTls(pki->serverContext("localhost")));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto s = probeOf(local(secure, host), caTrust());
    ASSERT_TRUE(s.rtt) << host << ": " << s.rtt.error().text();
    EXPECT_GT(*s.rtt, base::Duration::zero());
  }
}

TEST_F(LinkProbe, EachFailureFailsTheProbe) {
  ASSERT_TRUE(pki->ok());
  auto trust = caTrust();
  {
    TestServer other(ServerOptions::withTls(pki->serverContext("other")));
    auto p = probeOf(local(other, "localhost"), trust);
    ASSERT_FALSE(p.rtt) << "a certificate for another name";
    EXPECT_EQ(p.rtt.error().text().rfind("tls: ", 0), 0u) << p.rtt.error().text();
  }
  {
    TestServer self(ServerOptions::withTls(pki->serverContext("self")));
    EXPECT_FALSE(probeOf(local(self, "localhost"), trust).rtt) << "an untrusted certificate";
  }
  {
    // A listener that takes the connection and never speaks TLS: the limit ends it.
    TestServer silent(ServerOptions::silentPeer());
    auto p = probeOf(local(silent), trust, 300ms);
    ASSERT_FALSE(p.rtt);
    EXPECT_NE(p.rtt.error().text().find("deadline"), std::string::npos) << p.rtt.error().text();
    EXPECT_GE(p.took, 300ms);
    EXPECT_LT(p.took, 2s);
  }
  std::uint16_t closedPort = 0;
  {
    TestServer gone(ServerOptions{});
    closedPort = gone.port();
  }
  auto closed = probeOf("127.0.0.1:" + std::to_string(closedPort), trust, 5s);
  ASSERT_FALSE(closed.rtt);
  EXPECT_EQ(closed.rtt.error().text().rfind("dial tcp 127.0.0.1:", 0), 0u) << closed.rtt.error().text();
  EXPECT_LT(closed.took, 1s) << "a closed port fails at once";
}

}  // namespace
}  // namespace agent::link
