#pragma once
// The first message the server sends on a link, from the test's script and
// the agent's hello.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/service.hpp"

namespace service {

// The features of a hello text; empty when it carries none or is unreadable.
std::vector<std::string> offeredFeatures(std::string_view helloText);

// What the private-network coordinator lets the default grant hold: no
// "wg_*" feature while it is off, and "wg_punch", "wg_tun" and "wg_alog" only
// when its script allows punching, TUN mode and the access log.
struct NetGrant {
  bool on = false;
  bool punch = false;
  bool tun = false;
  bool alog = false;
};

// The grant list: the script's own list, else the offered features the
// script and `net` allow, in the order offered.
std::vector<std::string> grantedFeatures(const HandshakeScript& script, const std::vector<std::string>& offered,
                                         NetGrant net);

// The "hello_ack" text for link number `index`.
base::Result<std::string> buildAck(const HandshakeScript& script, std::string_view helloText, int index, NetGrant net);

}  // namespace service
