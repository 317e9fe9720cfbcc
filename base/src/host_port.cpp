#include "base/host_port.hpp"

namespace base {

base::Result<hostAndPort> splitHostPort(std::string_view addr) {
  auto err = [&](std::string_view why) { return fail("address " + std::string(addr) + ": " + std::string(why)); };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 == addr.size()) return err("missing port in address");
    if (addr[close + 1] != ':') {
      return err(addr.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                     : "too many colons in address");
    }
    std::string_view host = addr.substr(1, close - 1);
    std::string_view port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return err("unexpected '[' in address");
    }
    return hostAndPort{std::string(host), std::string(port)};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  if (addr.find_first_of("[]") != std::string_view::npos) return err("unexpected '[' in address");
  return hostAndPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace base
