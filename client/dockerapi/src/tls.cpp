#include "dockerapi/tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/sprintf.hpp"
#include "base/ssl_handles.hpp"

namespace dockerapi {

namespace ssl = boost::asio::ssl;

TLSConfig::TLSConfig(std::unique_ptr<ssl::context> context) : context_(std::move(context)) {}
TLSConfig::~TLSConfig() = default;

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

base::Result<std::unique_ptr<ssl::context>> baseContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return base::fail(base::ssl::sslError("TLS 1.2 en dusuk surum yapilamadi"));
  }
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return base::fail(base::sprintf("sistem sertifika deposu: %s", ec.message()));
  return context;
}

// The certificates of a PEM text become the only trusted roots; false when it holds none.
bool trustOnly(ssl::context& context, const std::string& pem) {
  base::ssl::bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  if (count == 0) {
    X509_STORE_free(store);
    return false;
  }
  SSL_CTX_set_cert_store(context.native_handle(), store);
  return true;
}

base::Result<void> useKeyPair(ssl::context& context, const std::string& certPem, const std::string& keyPem) {
  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(certPem), ec);
  if (!ec) context.use_private_key(boost::asio::buffer(keyPem), ssl::context::pem, ec);
  if (ec) return base::fail(base::errorf("docker TLS anahtar cifti: %w", base::Error(ec.message())));
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return base::fail(
        base::errorf("docker TLS anahtar cifti: %w", base::ssl::sslError("sertifika ile anahtar eslesmiyor")));
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<TLSConfig>> systemTLS() {
  auto context = baseContext();
  if (!context) return base::fail(std::move(context.error()));
  return std::make_shared<TLSConfig>(std::move(*context));
}

base::Result<std::shared_ptr<TLSConfig>> loadTLS(const std::string& dir) {
  auto context = baseContext();
  if (!context) return base::fail(std::move(context.error()));
  if (!dir.empty()) {
    const std::filesystem::path folder(dir);
    if (auto ca = readFile(folder / "ca.pem")) trustOnly(**context, *ca);
    auto cert = readFile(folder / "cert.pem");
    auto key = readFile(folder / "key.pem");
    if (cert && key) {
      if (auto used = useKeyPair(**context, *cert, *key); !used) return base::fail(std::move(used.error()));
    }
  }
  return std::make_shared<TLSConfig>(std::move(*context));
}

}  // namespace dockerapi
