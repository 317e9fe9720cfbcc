#pragma once
// The device key and what is made from it: a P-256 key stored as one PEM
// block "EC PRIVATE KEY" (SEC 1), the certificate request that asks the
// service for a certificate, the test whether a certificate belongs to us,
// and the signature over a posture report.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ssl_handles.hpp"
#include "base/time.hpp"

namespace agent::device {

using base::ssl::keyPtr;

// The type and decoded bytes of the first PEM block of `text`, of any type.
struct pemBlock {
  std::string type;
  base::Bytes bytes;
};
std::optional<pemBlock> firstPEMBlock(std::string_view text);

// The key in the first PEM block of `text` when that block is an SEC 1
// elliptic-curve private key on P-256; nothing otherwise (no block, not SEC
// 1, another curve).
keyPtr parseDeviceKey(std::string_view text);
// A fresh P-256 key from the system's random source.
base::Result<keyPtr> newDeviceKey();
// The key as one PEM block "EC PRIVATE KEY" without headers.
base::Result<std::string> deviceKeyPEM(EVP_PKEY* key);

// A PKCS #10 request of `key` whose subject is only the common name
// `commonName`, without extensions, signed with ECDSA and SHA-256, as one PEM
// block "CERTIFICATE REQUEST".
base::Result<std::string> certRequestPEM(EVP_PKEY* key, const std::string& commonName);

// The validity of an accepted certificate.
struct certValidity {
  base::Time notBefore;
  base::Time notAfter;
};
// Accepts the first PEM block of `text` (its type untested) when it is an
// X.509 certificate of `key`'s public key whose subject's common name is
// `commonName` byte for byte. Nothing else is checked: not the issuer, not
// the signature, not the key usages.
std::optional<certValidity> parseCert(std::string_view text, EVP_PKEY* key, std::string_view commonName);

// The ECDSA signature (DER) of `key` over the SHA-256 digest of `data`.
base::Result<base::Bytes> signSHA256(EVP_PKEY* key, std::string_view data);

}  // namespace agent::device
