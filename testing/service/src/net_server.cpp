// The test's handle on the private-network coordinator.
#include "net_coordinator.hpp"
#include "protocol/envelope.hpp"
#include "server_impl.hpp"

namespace service {
namespace {

constexpr std::string_view kNetOff = "ag koordinatoru kapali (Options::net)";

}  // namespace

base::Result<void> Server::sendNetMap(const Connection& to, protocol::NetMap map) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  map.Type = std::string(protocol::TypeNetMap);
  auto text = protocol::Marshal(map, protocol::TypeNetMap);
  if (!text) return base::fail(text.error());
  return Connection(to).sendText(std::move(*text));
}

base::Result<std::string> Server::addBridgedPeer(const std::string& name, const std::string& wgPubB64,
                                                 const std::string& privateIP, const std::string& udpPeer,
                                                 const std::string& bindAddress) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->addBridge(name, wgPubB64, privateIP, udpPeer, bindAddress);
}

NetCounters Server::netCounters() const { return impl_->net ? impl_->net->counters() : NetCounters{}; }

base::Result<void> Server::setNetShareAnswer(std::string answer) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  impl_->net->setShareAnswer(std::move(answer));
  return {};
}

}  // namespace service
