#pragma once
// Owning handles of the OpenSSL objects the device identity uses, and the
// text of OpenSSL's last error. Every object is freed by its handle; nothing
// here hands out a raw pointer that the caller must free.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace agent::device {

template <class T, void (*Free)(T*)>
struct sslDeleter {
  void operator()(T* p) const { Free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, sslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, sslDeleter<X509, X509_free>>;
using requestPtr = std::unique_ptr<X509_REQ, sslDeleter<X509_REQ, X509_REQ_free>>;
using bioPtr = std::unique_ptr<BIO, sslDeleter<BIO, BIO_free_all>>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, sslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// "<what>: <OpenSSL's reason>", or just `what` when OpenSSL gave none. Clears
// OpenSSL's error queue of this thread.
base::Error sslError(std::string_view what);

// A memory BIO's contents as text.
std::string bioText(BIO* bio);

}  // namespace agent::device
