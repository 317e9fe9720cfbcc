#include "service/run_token.hpp"

#include <openssl/rand.h>

#include "protocol/api_token.hpp"

namespace service {

std::string newRunToken() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(protocol::kApiTokenPrefixes.front());
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace service
