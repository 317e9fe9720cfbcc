// The configuration text of the WireGuard device.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "ipc.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = wireguard::parseIpcSet(text);
  if (!cfg) return;
  // Every accepted prefix is masked to its length and prints back the same way.
  for (const auto& peer : cfg->peers)
    for (const auto& prefix : peer.allowedIPs) {
      auto again = wireguard::Prefix::parse(prefix.toString());
      if (!again || !(*again == prefix)) std::abort();
    }
}
