#include "net_address.hpp"

#include <boost/asio/ip/network_v4.hpp>

#include "base/sprintf.hpp"
#include "protocol/frame.hpp"

namespace service::net {

namespace ip = boost::asio::ip;

std::uint64_t relayIdOf(std::uint32_t addr) {
  const auto bytes = ip::address_v4(addr).to_bytes();
  return protocol::IPToRelayID(base::ByteView(bytes.data(), bytes.size()));
}

std::span<std::uint8_t, protocol::FrameHeaderSize> frameHeaderOf(std::string& frame) {
  return std::span<std::uint8_t, protocol::FrameHeaderSize>(reinterpret_cast<std::uint8_t*>(frame.data()),
                                                            protocol::FrameHeaderSize);
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  boost::system::error_code ec;
  const auto a = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

std::string ipv4Text(std::uint32_t addr) { return ip::address_v4(addr).to_string(); }

base::Result<ip::udp::endpoint> parseUDPEndpoint(std::string_view text, bool anyPort) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail(base::errorf("ADDR:PORT olmali: %q", std::string(text)));
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9')
      digits = false;
    else
      port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || port > 65535 || (port == 0 && !anyPort))
    return base::fail(base::errorf("gecersiz port: %q", std::string(text)));
  boost::system::error_code ec;
  const auto addr = ip::make_address(host, ec);
  if (ec) return base::fail(base::errorf("gecersiz adres: %q", std::string(text)));
  return ip::udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

std::string endpointText(const ip::udp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

base::Result<AddressPool> AddressPool::parse(std::string_view cidr) {
  boost::system::error_code ec;
  const auto net = ip::make_network_v4(std::string(cidr), ec);
  // A /31 or /32 has no address to hand out beside the network's own.
  if (ec || net.prefix_length() > 30) return base::fail(base::errorf("gecersiz adres havuzu: %q", std::string(cidr)));
  return AddressPool(net.network().to_uint(), net.prefix_length());
}

std::string AddressPool::text() const { return ipv4Text(network_) + "/" + std::to_string(prefix_); }

std::optional<std::uint32_t> AddressPool::next(const std::function<bool(std::uint32_t)>& taken) const {
  const std::uint32_t broadcast =
      network_ | (prefix_ == 0 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} << (32 - prefix_)));
  for (std::uint32_t a = network_ + 1; a < broadcast; ++a)
    if (!taken(a)) return a;
  return std::nullopt;
}

}  // namespace service::net
