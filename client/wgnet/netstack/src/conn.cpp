#include "netstack/conn.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "base/sprintf.hpp"

namespace netstack {

const base::Error& errTimeout() {
  static const base::Error err = base::Error::named("i/o timeout");
  return err;
}

const base::Error& errClosed() {
  static const base::Error err = base::Error::named("use of closed network connection");
  return err;
}

std::string Endpoint::text() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

base::Result<Endpoint> parseEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail(base::sprintf("adres %q: port yok", text));
  auto host = text.substr(0, colon);
  const auto portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
    return base::fail(base::sprintf("adres %q: gecersiz port", text));
  boost::system::error_code bad;
  const auto ip = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return base::fail(base::sprintf("adres %q: gecersiz IP", text));
  return Endpoint{ip, static_cast<std::uint16_t>(port)};
}

}  // namespace netstack
