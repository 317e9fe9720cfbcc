#include "support/https_target.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "base/sprintf.hpp"

namespace desktop {

base::Result<HttpsTarget> parseHttpsURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return base::fail(base::sprintf("https adresi degil: %q", url));
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  HttpsTarget t;
  t.hostHeader = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view hp = t.hostHeader;
  if (const auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    t.port = std::string(hp.substr(colon + 1));
    hp = hp.substr(0, colon);
  }
  t.host = std::string(hp);
  if (t.host.empty() || t.port.empty()) return base::fail(base::sprintf("gecersiz adres: %q", url));
  for (char c : t.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::fail("adreste gecersiz karakter");
  return t;
}

boost::asio::ssl::context verifyingClientContext() {
  namespace ssl = boost::asio::ssl;
  ssl::context tls(ssl::context::tls_client);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

void expectPeer(SSL* handle, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  boost::system::error_code addrErr;
  (void)boost::asio::ip::make_address(host, addrErr);
  if (!addrErr) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    return;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  SSL_set_tlsext_host_name(handle, host.c_str());
}

}  // namespace desktop
