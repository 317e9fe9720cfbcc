#include "tunnels/tunnel_infos.hpp"

#include <array>
#include <utility>

#include "base/strings.hpp"

namespace agent::tunnels {

std::string tunnelProtocol(std::string_view target) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> prefixes = {{
      {"https://", "https"},
      {"http://", "http"},
      {"tcp://", "tcp"},
      {"udp://", "udp"},
      {"subnet:", "subnet"},
      {"qapp://", "qapp"},
  }};
  const std::string t = base::toLowerASCII(base::trimSpace(target));
  for (const auto& [prefix, kind] : prefixes) {
    if (t.starts_with(prefix)) return std::string(kind);
  }
  return "tcp";
}

std::vector<localctl::TunnelInfo> tunnelInfos(const std::vector<protocol::TunnelSpec>& specs,
                                              const tunnelMetrics& metrics) {
  std::vector<localctl::TunnelInfo> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    localctl::TunnelInfo info;
    info.ID = spec.ID;
    if (!spec.Hostnames.empty()) {
      info.Name = spec.Hostnames.front();
      info.URL = "https://" + spec.Hostnames.front();
    }
    info.Target = spec.Target;
    info.Protocol = tunnelProtocol(spec.Target);
    const auto c = metrics.snapshot(spec.ID);
    info.Requests = c.requests;
    info.BytesIn = c.bytesIn;
    info.BytesOut = c.bytesOut;
    info.Errors = c.errors;
    info.P50Ms = c.p50;
    info.P95Ms = c.p95;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace agent::tunnels
