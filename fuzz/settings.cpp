// Outside bytes as a settings file and as a typed server address: neither may
// crash, and what each accepts must come back unchanged when checked again.
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "desktop/config_file.hpp"
#include "desktop/server_addr.hpp"
#include "fuzz_target.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto addr = desktop::validateServerAddr(text)) {
    auto again = desktop::validateServerAddr(*addr);
    if (!again || *again != *addr) std::abort();
  }

  auto cfg = desktop::decodeConfig(text);
  if (!cfg) return;
  // An empty list is left out when written and read back as the defaults,
  // which is what loading makes of it anyway.
  if (cfg->RecentPorts.empty()) cfg->RecentPorts = desktop::Config{}.RecentPorts;
  auto enc = base::json::encode(*cfg);
  if (!enc) std::abort();
  auto back = desktop::decodeConfig(*enc);
  if (!back || !(*back == *cfg)) std::abort();
}
