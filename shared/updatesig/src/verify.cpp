#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/base64.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "updatesig/updatesig.hpp"

namespace updatesig {

const base::Error errNoKey = base::Error::named("guncelleme imza anahtari yapilandirilmamis");
const base::Error errBadSignature = base::Error::named("imza dosyasi gecersiz");
const base::Error errNotVerified = base::Error::named("imza dogrulanamadi");

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519Verify(const base::Bytes& key, const base::Bytes& sig, base::ByteView msg) {
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  MDCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

base::Result<void> verifyWith(base::ByteView manifest, base::ByteView signatureFile,
                              std::span<const std::string> keyTexts) {
  std::vector<base::Bytes> keys;
  for (const auto& text : keyTexts) {
    auto key = base::decodeBase64(base::trimSpace(text));
    if (key && key->size() == kKeySize) keys.push_back(std::move(*key));
  }
  if (keys.empty()) return base::fail(errNoKey);

  auto sig = base::decodeBase64(base::trimSpace(base::asText(signatureFile)));
  if (!sig || sig->size() != kSignatureSize) return base::fail(errBadSignature);

  for (const auto& key : keys) {
    if (ed25519Verify(key, *sig, manifest)) return {};
  }
  return base::fail(errNotVerified);
}

}  // namespace

std::vector<std::string> ParseKeyList(std::string_view list) {
  std::vector<std::string> keys;
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = base::trimSpace(list.substr(0, comma));
    if (!item.empty()) keys.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

std::span<const std::string> BuiltinKeys() {
  static const std::vector<std::string> keys = ParseKeyList(QN_UPDATE_PUBLIC_KEYS);
  return keys;
}

base::Result<void> Verify(base::ByteView manifest, base::ByteView signatureFile,
                          const std::optional<std::vector<std::string>>& keys) {
  if (keys) return verifyWith(manifest, signatureFile, *keys);
  return verifyWith(manifest, signatureFile, BuiltinKeys());
}

std::string Describe(const base::Error& err) {
  if (err.is(errNoKey)) return errNoKey.text();
  return base::sprintf("guncelleme imzasi dogrulanamadi (%v)", err);
}

}  // namespace updatesig
