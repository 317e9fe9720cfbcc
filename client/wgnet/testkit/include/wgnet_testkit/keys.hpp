#pragma once
// WireGuard key pairs for test peers, in the two spellings the tools want:
// hex for the configuration protocol (wg_peer, our device), standard Base64
// for the wg tool and the network map.
#include <string>

namespace wgtest {

struct KeyPair {
  std::string privateHex;
  std::string publicHex;
  std::string publicB64;
};

KeyPair newKeyPair();
// The standard Base64 of the bytes that `hex` spells (64 digits for a key).
std::string base64OfHex(const std::string& hex);

}  // namespace wgtest
