#include "wgnet/keys.hpp"

#include "base/base64.hpp"
#include "wireguard/device.hpp"

namespace wgnet {

// The device's own X25519 and random source: one implementation in the process.
KeyBytes Key::Public() const { return wireguard::publicKeyOf(bytes); }

std::string Key::PublicB64() const { return base::encodeBase64(Public()); }

std::string DiscoKey::PubB64() const { return base::encodeBase64(Pub); }

base::Result<Key> GenerateKey() { return Key{wireguard::generatePrivateKey()}; }

base::Result<DiscoKey> GenerateDiscoKey() {
  DiscoKey k;
  k.Priv = wireguard::generatePrivateKey();
  k.Pub = wireguard::publicKeyOf(k.Priv);
  return k;
}

}  // namespace wgnet
