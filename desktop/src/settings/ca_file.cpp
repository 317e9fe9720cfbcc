#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/read_capped.hpp"
#include "desktop/server_addr.hpp"
#include "settings/settings_text.hpp"

namespace desktop {
namespace {

// Whether a certificate pool would take anything from the text: CERTIFICATE
// blocks without headers whose body is one whole certificate; other and
// broken blocks are passed over.
bool holdsPemCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  bool found = false;
  while (bio && !found) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      found = cert != nullptr && p == data + len;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return found;
}

}  // namespace

base::Result<void> validateCAPath(std::string_view text) {
  const std::string path(base::trimSpace(text));
  if (path.empty()) return {};
  // A CA bundle is far below the shared file's bound; a larger file is not read whole.
  auto read = config::ReadCapped(path, config::MaxFileSize);
  if (!read) {
    const base::Error& cause = read.error().err;
    return base::fail(base::Error(detail::settingsText("adv.caRead", cause), cause));
  }
  if (read->tooLarge || !holdsPemCertificate(read->data)) {
    return base::fail(base::Error(detail::settingsText("adv.caBad")));
  }
  return {};
}

}  // namespace desktop
