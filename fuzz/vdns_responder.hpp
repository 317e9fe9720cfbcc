#pragma once
// The responder the virtual DNS's fuzz drivers feed: the zone
// "quarno.internal" with one name, queried by one client.
#include "vdns.hpp"

inline const wgnet::Ip4 kFuzzResolver = boost::asio::ip::make_address_v4("10.99.0.1");
inline const wgnet::Ip4 kFuzzClient = boost::asio::ip::make_address_v4("10.99.0.7");

inline std::shared_ptr<wgnet::vDNS> fuzzResponder() {
  auto d = wgnet::newVDNS(kFuzzResolver, "quarno.internal");
  d->setNames({{"alpha.quarno.internal", boost::asio::ip::make_address_v4("10.99.0.2")}});
  return d;
}
