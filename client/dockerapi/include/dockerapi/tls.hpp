#pragma once
// TLS to an engine on TCP: TLS 1.2 or later, the server's chain and name
// always checked, an optional client certificate.
#include <memory>
#include <string>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dockerapi {

class TLSConfig {
 public:
  explicit TLSConfig(std::unique_ptr<boost::asio::ssl::context> context);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  boost::asio::ssl::context& context() const { return *context_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};

// The system's roots, no client certificate.
base::Result<std::shared_ptr<TLSConfig>> systemTLS();

// From `dir` (may be empty: nothing is read): "ca.pem" replaces the system's
// roots when it yields a certificate; "cert.pem" with "key.pem" is the client
// certificate when both can be read, and a pair that does not parse or fit
// fails with "docker TLS anahtar cifti: ...". Missing files are no error.
base::Result<std::shared_ptr<TLSConfig>> loadTLS(const std::string& dir);

}  // namespace dockerapi
