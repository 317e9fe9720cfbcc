#pragma once
// The body of a configuration set operation: key=value lines, each ending in
// a line feed. A `public_key` line starts a peer; the peer keys after it
// apply to that peer. The whole text is parsed before anything changes, so
// a bad line leaves the device as it was.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto.hpp"
#include "wireguard/addr.hpp"

namespace wireguard {

struct IpcPeer {
  crypto::Bytes32 publicKey{};
  bool remove = false;
  std::vector<Prefix> allowedIPs;
  std::optional<std::string> endpoint;
  std::optional<int> persistentKeepalive;  // seconds, 0 off
};

struct IpcConfig {
  std::optional<crypto::Secret> privateKey;
  std::vector<IpcPeer> peers;
};

// Errors name the key and the line, never the value of `private_key`.
base::Result<IpcConfig> parseIpcSet(std::string_view text);

// 64 hexadecimal digits, either case.
bool parseHexKey(std::string_view hex, crypto::Bytes32& out);
std::string hexKey(const crypto::Bytes32& key);

}  // namespace wireguard
