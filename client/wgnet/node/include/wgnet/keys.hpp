#pragma once
// The node's two key pairs. The WireGuard key is its lasting identity in the
// network (kept in the key file, key_file.hpp); the discovery key is made
// fresh for every node and only signs and seals the path-finding packets.
#include <array>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace wgnet {

using KeyBytes = std::array<std::uint8_t, 32>;

// An X25519 private key, clamped.
struct Key {
  KeyBytes bytes{};

  KeyBytes Public() const;
  // Standard base64 with padding: 44 characters.
  std::string PublicB64() const;

  friend bool operator==(const Key&, const Key&) = default;
};

struct DiscoKey {
  KeyBytes Priv{};
  KeyBytes Pub{};

  std::string PubB64() const;
};

base::Result<Key> GenerateKey();
base::Result<DiscoKey> GenerateDiscoKey();

}  // namespace wgnet
