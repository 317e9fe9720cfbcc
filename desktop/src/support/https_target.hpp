#pragma once
// What the desktop's HTTPS clients share: the parse of an "https://" address
// and a TLS client that trusts the system's roots only (OpenSSL's default
// verify paths, so SSL_CERT_FILE in tests), checks the peer's name and sends SNI.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace desktop {

struct HttpsTarget {
  std::string host;
  std::string port = "443";
  std::string hostHeader;  // host[:port] as the address gave it
  std::string path;        // "/" when the address has none
};

// Refuses anything but "https://host[:port][/path]" and control bytes or
// spaces in the path.
base::Result<HttpsTarget> parseHttpsURL(std::string_view url);

// TLS 1.2 or later, peer verification against the system's roots.
boost::asio::ssl::context verifyingClientContext();

// The name (or IP address) the certificate must carry, and SNI for a name.
void expectPeer(SSL* handle, const std::string& host);

}  // namespace desktop
