#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wireguard::crypto {
namespace {

// Failing to set up a library primitive is a broken installation, not a runtime condition.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "wireguard crypto: %s\n", what);
  std::abort();
}

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) broken("sodium_init");
  });
}

const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) broken("BLAKE2S-256 unavailable");
  return md;
}

EVP_MAC* macAlgo(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) broken(name);
  return m;
}

const EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) broken("ChaCha20-Poly1305 unavailable");
  return c;
}

void nonce12(std::uint8_t out[12], std::uint64_t counter) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

void wipe(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }
bool equalCT(const void* a, const void* b, std::size_t n) noexcept { return CRYPTO_memcmp(a, b, n) == 0; }
bool isZeroCT(View v) noexcept {
  initSodium();
  return sodium_is_zero(v.data(), v.size()) == 1;
}
void randomBytes(std::span<std::uint8_t> out) noexcept {
  initSodium();
  randombytes_buf(out.data(), out.size());
}

Bytes32 hash(std::initializer_list<View> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, blake2s(), nullptr) != 1) broken("blake2s init");
  for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes32 out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(View key, View data) {
  static EVP_MAC* algo = macAlgo("BLAKE2SMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algo);
  std::size_t size = kMacLen;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) broken("blake2s mac init");
  EVP_MAC_update(ctx, data.data(), data.size());
  Mac out{};
  std::size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Bytes32 hmac(View key, std::initializer_list<View> parts) {
  static EVP_MAC* algo = macAlgo("HMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algo);
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) broken("hmac init");
  for (const auto& p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  Bytes32 out{};
  std::size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

void kdf(View key, View input, Secret* t1, Secret* t2, Secret* t3) {
  Secret t0;
  t0.b = hmac(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  Secret a;
  a.b = hmac(t0.view(), {View(&one, 1)});
  if (t2 != nullptr || t3 != nullptr) {
    Secret b;
    b.b = hmac(t0.view(), {a.view(), View(&two, 1)});
    if (t3 != nullptr) t3->b = hmac(t0.view(), {b.view(), View(&three, 1)});
    if (t2 != nullptr) *t2 = b;
  }
  if (t1 != nullptr) *t1 = a;
}

bool dh(Secret& out, const Secret& priv, View pub) {
  initSodium();
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

Bytes32 publicKey(const Secret& priv) {
  initSodium();
  Bytes32 pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

Secret generatePrivateKey() {
  Secret k;
  randomBytes(k.b);
  k.b[0] &= 248;
  k.b[31] = static_cast<std::uint8_t>((k.b[31] & 127) | 64);
  return k;
}

void seal(std::uint8_t* out, View key, std::uint64_t counter, View plain, View ad) {
  initSodium();
  std::uint8_t n[12];
  nonce12(n, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr, n,
                                            key.data());
}

bool open(std::uint8_t* out, View key, std::uint64_t counter, View sealed, View ad) {
  initSodium();
  if (sealed.size() < kTagLen) return false;
  std::uint8_t n[12];
  nonce12(n, counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), n, key.data()) == 0;
}

void xseal(std::uint8_t* out, View key, View nonce, View plain, View ad) {
  initSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool xopen(std::uint8_t* out, View key, View nonce, View sealed, View ad) {
  initSodium();
  if (sealed.size() < kTagLen) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

struct DataCipher::Ctx {
  EVP_CIPHER_CTX* ctx;
};

DataCipher::DataCipher() : enc_(new Ctx{EVP_CIPHER_CTX_new()}), dec_(new Ctx{EVP_CIPHER_CTX_new()}) {
  if (enc_->ctx == nullptr || dec_->ctx == nullptr) broken("cipher context");
  // The cipher is bound once; per packet only key and nonce change.
  if (EVP_EncryptInit_ex2(enc_->ctx, chacha(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec_->ctx, chacha(), nullptr, nullptr, nullptr) != 1)
    broken("cipher init");
}

DataCipher::~DataCipher() {
  EVP_CIPHER_CTX_free(enc_->ctx);
  EVP_CIPHER_CTX_free(dec_->ctx);
  delete enc_;
  delete dec_;
}

bool DataCipher::seal(View key, std::uint64_t counter, std::uint8_t* data, std::size_t len) {
  std::uint8_t n[12];
  nonce12(n, counter);
  EVP_CIPHER_CTX* c = enc_->ctx;
  int out = 0, fin = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key.data(), n, nullptr) != 1) return false;
  if (len > 0 && EVP_EncryptUpdate(c, data, &out, data, static_cast<int>(len)) != 1) return false;
  if (EVP_EncryptFinal_ex(c, data + out, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, data + len) == 1;
}

bool DataCipher::open(View key, std::uint64_t counter, std::uint8_t* data, std::size_t len) {
  if (len < kTagLen) return false;
  const std::size_t body = len - kTagLen;
  std::uint8_t n[12];
  nonce12(n, counter);
  EVP_CIPHER_CTX* c = dec_->ctx;
  int out = 0, fin = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key.data(), n, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, data + body) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(c, data, &out, data, static_cast<int>(body)) != 1) return false;
  return EVP_DecryptFinal_ex(c, data + out, &fin) == 1;
}

}  // namespace wireguard::crypto
