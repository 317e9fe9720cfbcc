#pragma once
// Owning handles of OpenSSL objects, and the text of OpenSSL's last error.
// Every object is freed by its handle; nothing here hands out a raw pointer
// that the caller must free. Header-only: only units that link OpenSSL's
// crypto library include it.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::ssl {

template <class T, void (*Free)(T*)>
struct sslDeleter {
  void operator()(T* p) const { Free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, sslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, sslDeleter<X509, X509_free>>;
using requestPtr = std::unique_ptr<X509_REQ, sslDeleter<X509_REQ, X509_REQ_free>>;
using bioPtr = std::unique_ptr<BIO, sslDeleter<BIO, BIO_free_all>>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, sslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using bignumPtr = std::unique_ptr<BIGNUM, sslDeleter<BIGNUM, BN_free>>;
using extensionPtr = std::unique_ptr<X509_EXTENSION, sslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// "<what>: <OpenSSL's reason>", or just `what` when OpenSSL gave none. Clears
// OpenSSL's error queue of this thread.
inline base::Error sslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(std::string(what) + ": " + buf);
}

// A memory BIO's contents as text.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace base::ssl
