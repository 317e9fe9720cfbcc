#include "ipc.hpp"

#include <charconv>

#include "base/sprintf.hpp"

namespace wireguard {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseHexKey(std::string_view hex, crypto::Bytes32& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string hexKey(const crypto::Bytes32& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = digits[key[i] >> 4];
    out[2 * i + 1] = digits[key[i] & 15];
  }
  return out;
}

base::Result<IpcConfig> parseIpcSet(std::string_view text) {
  IpcConfig cfg;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::fail(base::sprintf("ipc line %d: no key=value", lineNo));
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    auto bad = [&](std::string_view why) { return base::fail(base::sprintf("ipc line %d: %s: %s", lineNo, key, why)); };
    if (key == "private_key") {
      crypto::Secret k;
      if (!parseHexKey(value, k.b)) return bad("not 64 hexadecimal digits");
      cfg.privateKey = k;
      continue;
    }
    if (key == "public_key") {
      IpcPeer p;
      if (!parseHexKey(value, p.publicKey)) return bad("not 64 hexadecimal digits");
      cfg.peers.push_back(std::move(p));
      continue;
    }
    if (key != "remove" && key != "allowed_ip" && key != "endpoint" && key != "persistent_keepalive_interval")
      return base::fail(base::sprintf("ipc line %d: unknown key %q", lineNo, key));
    if (cfg.peers.empty()) return bad("peer key before public_key");
    auto& peer = cfg.peers.back();
    if (key == "remove") {
      if (value != "true" && value != "false") return bad("not true or false");
      peer.remove = value == "true";
    } else if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (!p) return bad(p.error().text());
      peer.allowedIPs.push_back(*p);
    } else if (key == "endpoint") {
      if (value.empty()) return bad("empty");
      peer.endpoint = std::string(value);
    } else {
      int secs = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      if (ec != std::errc() || end != value.data() + value.size() || secs < 0 || secs > 65535)
        return bad("not a number of seconds from 0 to 65535");
      peer.persistentKeepalive = secs;
    }
  }
  return cfg;
}

}  // namespace wireguard
