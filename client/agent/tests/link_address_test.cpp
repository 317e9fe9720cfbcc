// Link addresses, tokens, the CA file set-up and the TLS failure classes.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "link/link.hpp"
#include "link/tls.hpp"

namespace agent::link {
namespace {

TEST(LinkURL, SchemeFollowsInsecure) {
  EXPECT_EQ(linkURL("relay.example.com:443", false), "wss://relay.example.com:443/_tunnel/v1/connect");
  EXPECT_EQ(linkURL("127.0.0.1:8080", true), "ws://127.0.0.1:8080/_tunnel/v1/connect");
}

TEST(LinkURL, ParsesHostPortAndTarget) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.com/_tunnel/v1/connect", true, "relay.example.com", "443", "relay.example.com",
       "/_tunnel/v1/connect"},
      {"ws://127.0.0.1:8080/_tunnel/v1/connect", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/_tunnel/v1/connect"},
      {"ws://localhost", false, "localhost", "80", "localhost", "/"},
      {"wss://[::1]:9443/p?q=1", true, "::1", "9443", "[::1]:9443", "/p?q=1"},
      {"wss://h:1?x", true, "h", "1", "h:1", "/?x"},
  };
  for (const auto& c : cases) {
    auto parsed = parseLinkURL(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text();
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
}

TEST(LinkURL, RefusesWhatCannotBeDialledOrWouldBendTheRequest) {
  for (const char* url : {"https://h/", "wss://", "wss://:443/", "wss://h:0/", "wss://h:65536/", "wss://h:x/",
                          "wss://::1/", "wss://[::1/", "wss://h/a b", "wss://h/\r\nX-Evil: 1", "ws://h\n/"}) {
    EXPECT_FALSE(parseLinkURL(url)) << url;
  }
}

TEST(Token, ControlCharactersAreRefused) {
  EXPECT_TRUE(checkToken("qn_abc.DEF-123_~"));
  EXPECT_TRUE(checkToken(""));
  for (std::string bad : {std::string("abc\r\nX-Evil: 1"), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    auto r = checkToken(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTokenControlChars));
  }
}

class SetupTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("link-tls-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(SetupTLS, WithoutCAFileUsesTheSystemStore) { EXPECT_TRUE(setupTLS("")); }

TEST_F(SetupTLS, UnreadableFile) {
  const std::string path = (dir_ / "missing.pem").string();
  auto r = setupTLS(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CA sertifikasi okunamadi: open " + path + ": No such file or directory");
}

TEST_F(SetupTLS, FileWithoutCertificate) {
  for (const auto& content :
       {std::string("just some text\n"),
        std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n"),
        std::string("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n")}) {
    const std::string path = write("ca.pem", content);
    auto r = setupTLS(path);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().text(), path + " gecerli bir PEM sertifikasi icermiyor");
  }
}

TEST(TlsFailureClass, FromReasonCodesAndVerifyResult) {
  auto sslError = [](int reason) {
    return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                                     boost::asio::error::get_ssl_category());
  };
  struct Case {
    boost::system::error_code ec;
    long verify;
    TlsFailure want;
  };
  const Case cases[] = {
      {sslError(SSL_R_WRONG_VERSION_NUMBER), X509_V_OK, TlsFailure::NotTls},
      {sslError(SSL_R_PACKET_LENGTH_TOO_LONG), X509_V_OK, TlsFailure::NotTls},
      {sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       TlsFailure::CertificateUntrusted},
      {sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       TlsFailure::CertificateUntrusted},
      {sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_HOSTNAME_MISMATCH, TlsFailure::CertificateNameMismatch},
      {sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_HAS_EXPIRED, TlsFailure::CertificateExpired},
      {sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_SIGNATURE_FAILURE, TlsFailure::CertificateInvalid},
      {sslError(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE), X509_V_OK, TlsFailure::Handshake},
      {boost::asio::ssl::error::stream_truncated, X509_V_OK, TlsFailure::Handshake},
      {boost::system::error_code(ECONNRESET, boost::system::system_category()), X509_V_OK, TlsFailure::Handshake},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyTlsFailure(c.ec, c.verify), c.want) << c.ec.message() << " / " << c.verify;
  }
  EXPECT_EQ(classifyTlsFailure({}, X509_V_OK), TlsFailure::None);
}

}  // namespace
}  // namespace agent::link
