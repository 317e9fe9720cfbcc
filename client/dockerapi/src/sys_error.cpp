#include "sys_error.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/errc.hpp>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "dockerapi/errors.hpp"

namespace dockerapi {

base::Error sysError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::no_such_file_or_directory) return ErrNotExist;
  if (ec == errc::connection_refused) return ErrConnRefused;
  if (ec == errc::permission_denied || ec == errc::operation_not_permitted) return ErrPermission;
  return base::Error(base::toLowerASCII(ec ? ec.message() : "connection closed"));
}

base::Result<void> setPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code notIp;
  boost::asio::ip::make_address(host, notIp);
  if (!notIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return base::fail(base::sprintf("tls: peer address %s cannot be checked", host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return base::fail(base::sprintf("tls: peer name %q cannot be checked", host));
  }
  return {};
}

}  // namespace dockerapi
