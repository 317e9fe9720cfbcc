#include "wgnet_testkit/keys.hpp"

#include <cstdint>
#include <vector>

#include "base/base64.hpp"
#include "wireguard/device.hpp"

namespace wgtest {

KeyPair newKeyPair() {
  KeyPair k;
  k.privateHex = wireguard::generatePrivateKeyHex();
  k.publicHex = *wireguard::publicKeyHex(k.privateHex);
  k.publicB64 = base64OfHex(k.publicHex);
  return k;
}

std::string base64OfHex(const std::string& hex) {
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return base::encodeBase64(raw);
}

}  // namespace wgtest
