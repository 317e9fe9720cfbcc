#include "hello_ack.hpp"

#include "base/json.hpp"
#include "protocol/envelope.hpp"

namespace service {
namespace {

struct FeatureList {
  std::vector<std::string> Features;
};
QN_JSON(FeatureList, (Features, "features"))

}  // namespace

std::vector<std::string> offeredFeatures(std::string_view helloText) {
  FeatureList list;
  if (!base::json::decode(helloText, list)) return {};
  return list.Features;
}

std::vector<std::string> grantedFeatures(const HandshakeScript& script, const std::vector<std::string>& offered,
                                         NetGrant net) {
  if (script.features) return *script.features;
  std::vector<std::string> granted;
  for (const auto& f : offered) {
    // An agent granted the network starts a node and registers it: only
    // worth it when something answers; the optional parts need the script's leave.
    if (f.starts_with("wg_") &&
        (!net.on || (f == "wg_punch" && !net.punch) || (f == "wg_tun" && !net.tun) || (f == "wg_alog" && !net.alog)))
      continue;
    if (!script.allowedFeatures || script.allowedFeatures->contains(f)) granted.push_back(f);
  }
  return granted;
}

base::Result<std::string> buildAck(const HandshakeScript& script, std::string_view helloText, int index, NetGrant net) {
  protocol::HelloAck ack = script.ack;
  ack.Type = std::string(protocol::TypeHelloAck);
  if (ack.SessionID.empty()) ack.SessionID = "session-" + std::to_string(index);
  ack.Features = grantedFeatures(script, offeredFeatures(helloText), net);
  return protocol::Marshal(ack, protocol::TypeHelloAck);
}

}  // namespace service
