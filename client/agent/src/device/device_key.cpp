#include "device/device_key.hpp"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace agent::device {

using namespace base::ssl;

namespace {

constexpr std::string_view kCurve = "prime256v1";

template <class T>
struct sslFree {
  void operator()(T* p) const { OPENSSL_free(p); }
};

base::Result<std::string> writePEM(const char* type, const unsigned char* der, long len) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", der, len) <= 0) return base::fail(sslError("PEM yazilamadi"));
  return bioText(bio.get());
}

std::optional<base::Time> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return base::Time::fromUnix(static_cast<std::int64_t>(timegm(&tm)));
}

// The subject's common name as UTF-8; with several, the last one.
std::optional<std::string> commonNameOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    last = i;
  if (last < 0) return std::string();
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (n < 0) return std::nullopt;
  std::unique_ptr<unsigned char, sslFree<unsigned char>> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<pemBlock> firstPEMBlock(std::string_view text) {
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX))));
  if (!bio) return std::nullopt;
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &type, &header, &data, &len);
  std::unique_ptr<char, sslFree<char>> t(type), h(header);
  std::unique_ptr<unsigned char, sslFree<unsigned char>> d(data);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  return pemBlock{type, base::Bytes(data, data + len)};
}

keyPtr parseDeviceKey(std::string_view text) {
  auto block = firstPEMBlock(text);
  if (!block) return nullptr;
  const unsigned char* p = block->bytes.data();
  keyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(block->bytes.size())));
  ERR_clear_error();
  if (!key) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::string_view(group, len) != kCurve)
    return nullptr;
  return key;
}

base::Result<keyPtr> newDeviceKey() {
  keyPtr key(EVP_EC_gen(kCurve.data()));
  if (!key) return base::fail(sslError("cihaz anahtari uretilemedi"));
  return key;
}

base::Result<std::string> deviceKeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return base::fail(sslError("cihaz anahtari kodlanamadi"));
  std::unique_ptr<unsigned char, sslFree<unsigned char>> owned(der);
  return writePEM("EC PRIVATE KEY", der, len);
}

base::Result<std::string> certRequestPEM(EVP_PKEY* key, const std::string& commonName) {
  requestPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return base::fail(sslError("sertifika istegi olusturulamadi"));
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
    return base::fail(sslError("sertifika istegi yazilamadi"));
  return bioText(bio.get());
}

std::optional<certValidity> parseCert(std::string_view text, EVP_PKEY* key, std::string_view commonName) {
  auto block = firstPEMBlock(text);
  if (!block) return std::nullopt;
  const unsigned char* p = block->bytes.data();
  certPtr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  const bool sameKey = pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  if (!sameKey) return std::nullopt;
  auto cn = commonNameOf(cert.get());
  if (!cn || *cn != commonName) return std::nullopt;
  auto notBefore = asn1Time(X509_get0_notBefore(cert.get()));
  auto notAfter = asn1Time(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) return std::nullopt;
  return certValidity{*notBefore, *notAfter};
}

base::Result<base::Bytes> signSHA256(EVP_PKEY* key, std::string_view data) {
  mdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return base::fail(sslError("imza olusturulamadi"));
  base::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
      1)
    return base::fail(sslError("imza olusturulamadi"));
  sig.resize(len);
  return sig;
}

}  // namespace agent::device
