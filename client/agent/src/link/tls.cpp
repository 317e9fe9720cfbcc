#include "link/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/sprintf.hpp"
#include "base/tls_peer.hpp"

namespace agent::link {

namespace ssl = boost::asio::ssl;

std::string_view tlsFailureName(TlsFailure failure) {
  switch (failure) {
    case TlsFailure::None: return "none";
    case TlsFailure::NotTls: return "peer does not speak TLS";
    case TlsFailure::CertificateUntrusted: return "certificate not trusted";
    case TlsFailure::CertificateNameMismatch: return "certificate is for another host";
    case TlsFailure::CertificateExpired: return "certificate expired or not yet valid";
    case TlsFailure::CertificateInvalid: return "certificate invalid";
    case TlsFailure::Handshake: return "TLS handshake failed";
  }
  return "TLS handshake failed";
}

namespace {

// Reasons of the record layer that mean the bytes from the peer were no TLS
// records at all.
bool isForeignRecord(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return true;
    default:
      return false;
  }
}

TlsFailure classifyVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return TlsFailure::CertificateUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsFailure::CertificateNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::CertificateExpired;
    default:
      return TlsFailure::CertificateInvalid;
  }
}

}  // namespace

TlsFailure classifyTlsFailure(const boost::system::error_code& ec, long verifyResult) {
  if (!ec) return TlsFailure::None;
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    const int reason = ERR_GET_REASON(code);
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verifyResult != X509_V_OK) {
        return classifyVerifyResult(verifyResult);
      }
      if (isForeignRecord(reason)) return TlsFailure::NotTls;
    }
  }
  return TlsFailure::Handshake;
}

TlsConfig::TlsConfig(std::unique_ptr<ssl::context> context) : context_(std::move(context)) {}
TlsConfig::~TlsConfig() = default;

namespace {

base::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::sprintf("open %s: %s", path, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::fail(base::sprintf("read %s: %s", path, std::strerror(errno)));
  return data;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every CERTIFICATE block that parses; other blocks and broken ones are skipped.
std::vector<X509Ptr> parsePemCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr && p == data + len) {
        certs.emplace_back(cert, X509_free);
      } else if (cert != nullptr) {
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return certs;
}

}  // namespace

base::Result<std::shared_ptr<TlsConfig>> setupTLS(std::string_view caPath) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::fail("TLS 1.2 cannot be set as the lowest version");
  }
  context->set_verify_mode(ssl::verify_peer);
  if (caPath.empty()) {
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) return base::fail(base::sprintf("system trust store: %s", ec.message()));
    return std::make_shared<TlsConfig>(std::move(context));
  }

  const std::string path(caPath);
  auto pem = readWhole(path);
  if (!pem) return base::fail(base::errorf("CA sertifikasi okunamadi: %w", pem.error()));
  auto certs = parsePemCertificates(*pem);
  if (certs.empty()) return base::fail(base::sprintf("%s gecerli bir PEM sertifikasi icermiyor", path));
  // A fresh store, so that the file's roots replace the system's instead of joining them.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::fail("trust store cannot be made");
  for (const auto& cert : certs) X509_STORE_add_cert(store, cert.get());
  SSL_CTX_set_cert_store(native, store);
  return std::make_shared<TlsConfig>(std::move(context));
}

base::Result<void> setTlsPeerName(SSL* ssl, const std::string& host) { return base::ssl::setPeerName(ssl, host); }

}  // namespace agent::link
