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

std::uint16_t Server::stunPort() const { return impl_->net ? impl_->net->stunPort() : 0; }

base::Result<std::vector<std::string>> Server::netEndpoints(const std::string& node) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->endpoints(node);
}

base::Result<std::vector<std::string>> Server::awaitNetEndpoints(const std::string& node, Millis timeout) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->awaitEndpoints(node, timeout);
}

base::Result<void> Server::sendNetPunch(const std::string& a, const std::string& b) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->punch(a, b);
}

base::Result<NetStatusRecord> Server::netStatus(const std::string& node) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->status(node);
}

base::Result<NetStatusRecord> Server::awaitNetStatus(const std::string& node,
                                                     const std::function<bool(const NetStatusRecord&)>& done,
                                                     Millis timeout) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->awaitStatus(node, done, timeout);
}

base::Result<std::vector<protocol::NetAccessLog>> Server::netAccessLogs(const std::string& node) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->accessLogs(node);
}

base::Result<std::vector<protocol::NetAccessLog>> Server::awaitNetAccessLogs(
    const std::string& node, const std::function<bool(const std::vector<protocol::NetAccessLog>&)>& done,
    Millis timeout) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->awaitAccessLogs(node, done, timeout);
}

base::Result<std::vector<bool>> Server::netModes(const std::string& node) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->modes(node);
}

base::Result<std::vector<bool>> Server::awaitNetModes(const std::string& node,
                                                      const std::function<bool(const std::vector<bool>&)>& done,
                                                      Millis timeout) const {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  return impl_->net->awaitModes(node, done, timeout);
}

base::Result<void> Server::setNetACL(std::vector<protocol::NetACLRule> rules) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  impl_->net->setACL(std::move(rules));
  return {};
}

base::Result<void> Server::setNetDNS(protocol::NetDNS dns) {
  if (!impl_->net) return base::fail(std::string(kNetOff));
  impl_->net->setDNS(std::move(dns));
  return {};
}

}  // namespace service
