#pragma once
// Which peer a TLS client accepts. Header-only: only units that link
// OpenSSL's SSL library include it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "base/error.hpp"
#include "base/sprintf.hpp"

namespace base::ssl {

// Before a client handshake: a host name is sent as SNI and must be named by
// the peer's certificate; an IP literal (without brackets) gets no SNI and
// must be one of the certificate's addresses.
inline Result<void> setPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code notIp;
  boost::asio::ip::make_address(host, notIp);
  if (!notIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return fail(sprintf("tls: peer address %s cannot be checked", host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return fail(sprintf("tls: peer name %q cannot be checked", host));
  }
  return {};
}

}  // namespace base::ssl
