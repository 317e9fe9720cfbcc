#pragma once
// TLS of the link: the client context (trust roots, lowest version) and the
// classification of handshake failures for the reconnect loop's texts.
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace agent::link {

// Why a TLS handshake failed, from OpenSSL's reason codes and the
// certificate verification result.
enum class TlsFailure {
  None,
  NotTls,                   // the peer answered with something else (plain HTTP, say)
  CertificateUntrusted,     // the chain does not end in a trusted root
  CertificateNameMismatch,  // the certificate is not for the host dialled
  CertificateExpired,       // expired or not yet valid
  CertificateInvalid,       // any other verification failure
  Handshake,                // any other TLS failure
};

std::string_view tlsFailureName(TlsFailure failure);

// `verifyResult` is SSL_get_verify_result of the failed connection.
TlsFailure classifyTlsFailure(const boost::system::error_code& ec, long verifyResult);

// A client TLS context: TLS 1.2 or later, peer verification on. Shared by
// every link of an agent.
class TlsConfig {
 public:
  explicit TlsConfig(std::unique_ptr<boost::asio::ssl::context> context);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  boost::asio::ssl::context& context() const { return *context_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};

// With an empty `caPath` the system trust store (which honours SSL_CERT_FILE
// and SSL_CERT_DIR); otherwise the PEM certificates of that file, read now,
// are the only trusted roots.
base::Result<std::shared_ptr<TlsConfig>> setupTLS(std::string_view caPath);

// Before a client handshake: a host name is sent as SNI and must be named by
// the peer's certificate; an IP literal (without brackets) gets no SNI and
// must be one of the certificate's addresses.
base::Result<void> setTlsPeerName(ssl_st* ssl, const std::string& host);

}  // namespace agent::link
