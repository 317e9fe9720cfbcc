#pragma once
// The primitives of the protocol, each over the library DESIGN.md picks for it:
// BLAKE2s (hash, keyed MAC, HMAC) from OpenSSL; X25519 and the handshake's and
// cookies' AEADs from libsodium; data packets through OpenSSL's EVP
// ChaCha20-Poly1305 (DataCipher), which is about twice as fast here.
//
// Every compare of secret-dependent bytes is constant-time, and every key this
// file hands out is a Secret that wipes itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wireguard::crypto {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kMacLen = 16;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kXNonceLen = 24;

using Bytes32 = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, kMacLen>;
using View = std::span<const std::uint8_t>;

void wipe(void* p, std::size_t n) noexcept;
bool equalCT(const void* a, const void* b, std::size_t n) noexcept;
bool isZeroCT(View v) noexcept;
void randomBytes(std::span<std::uint8_t> out) noexcept;

// 32 bytes that are wiped when they go.
struct Secret {
  Bytes32 b{};
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(b.data(), b.size()); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  View view() const { return b; }
};

// BLAKE2s-256 over the parts, concatenated.
Bytes32 hash(std::initializer_list<View> parts);
// Keyed BLAKE2s-128 (the protocol's MAC).
Mac mac(View key, View data);
// HMAC over BLAKE2s-256.
Bytes32 hmac(View key, std::initializer_list<View> parts);
// The protocol's KDF: up to three outputs chained from HMAC(key, input).
void kdf(View key, View input, Secret* t1, Secret* t2 = nullptr, Secret* t3 = nullptr);

// X25519; false when the shared secret is all zero (a low-order point).
bool dh(Secret& out, const Secret& priv, View pub);
Bytes32 publicKey(const Secret& priv);
Secret generatePrivateKey();

// ChaCha20-Poly1305 with the protocol's nonce (4 zero bytes, then the counter
// little-endian). `out` has room for plain + 16 bytes.
void seal(std::uint8_t* out, View key, std::uint64_t counter, View plain, View ad);
// `out` has room for sealed - 16 bytes; false when authentication fails.
bool open(std::uint8_t* out, View key, std::uint64_t counter, View sealed, View ad);
// XChaCha20-Poly1305 with a 24-byte nonce, for cookies.
void xseal(std::uint8_t* out, View key, View nonce, View plain, View ad);
bool xopen(std::uint8_t* out, View key, View nonce, View sealed, View ad);

// The data path's cipher: one per thread that encrypts or decrypts. The
// cipher is fetched once per process; key and nonce are set per packet.
class DataCipher {
 public:
  DataCipher();
  ~DataCipher();
  DataCipher(const DataCipher&) = delete;
  DataCipher& operator=(const DataCipher&) = delete;

  // Encrypts `len` bytes in place and writes the tag after them.
  bool seal(View key, std::uint64_t counter, std::uint8_t* data, std::size_t len);
  // Decrypts `len` bytes (tag included) in place; false when authentication fails.
  bool open(View key, std::uint64_t counter, std::uint8_t* data, std::size_t len);

 private:
  struct Ctx;
  Ctx* enc_;
  Ctx* dec_;
};

}  // namespace wireguard::crypto
