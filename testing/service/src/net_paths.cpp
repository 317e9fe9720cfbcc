// Direct paths between nodes: their endpoints and path reports kept for the
// test, and punches brokered between two nodes on request.
#include "base/sprintf.hpp"
#include "net_node_records.hpp"
#include "protocol/envelope.hpp"

namespace service::net {

Coordinator::Node* Coordinator::senderLocked(const Link& link) {
  auto it = link.key.empty() ? nodes_.end() : nodes_.find(link.key);
  if (it == nodes_.end() || it->second.link.get() != &link) return nullptr;
  return &it->second;
}

base::Result<const Coordinator::Node*> Coordinator::findLocked(const std::string& which) const {
  if (auto byKey = nodes_.find(which); byKey != nodes_.end()) return &byKey->second;
  const Node* byName = nullptr;
  int named = 0;
  for (const auto& [key, n] : nodes_) {
    if (n.nodeID == which) return &n;
    if (n.name == which) {
      byName = &n;
      ++named;
    }
  }
  if (named > 1) return base::fail(base::errorf("%q adinda %d dugum var; kimligi ya da anahtari verin", which, named));
  if (!byName) return base::fail(base::errorf("%q adinda dugum yok", which));
  return byName;
}

void Coordinator::sendPunchLocked(const Node& to, const Node& about) {
  protocol::NetPunch p{.Type = std::string(protocol::TypeNetPunch),
                       .PeerWGPub = about.key,
                       .PeerDiscoPub = about.discoPub,
                       .Endpoints = about.endpoints,
                       .Nonce = {}};
  if (auto text = protocol::Marshal(p, protocol::TypeNetPunch)) sendLocked(*to.link, std::move(*text));
}

void Coordinator::storeEndpoints(const std::shared_ptr<Link>& link, const std::string& text) {
  keepFromNode<protocol::NetEndpoints>(
      *link, text, [](Node& node, protocol::NetEndpoints& eps) { node.endpoints = std::move(eps.Endpoints); });
}

void Coordinator::recordStatus(const std::shared_ptr<Link>& link, const std::string& text) {
  keepFromNode<protocol::NetStatus>(*link, text, [](Node& node, protocol::NetStatus& report) {
    const auto reports = node.status ? node.status->reports : 0;
    node.status = NetStatusRecord{.latest = std::move(report), .reports = reports + 1};
  });
}

void Coordinator::brokerPunch(const std::shared_ptr<Link>& link, const std::string& text) {
  protocol::NetPunchReq req;
  if (!script_.punch || !base::json::decode(text, req)) return;
  std::lock_guard lock(mu_);
  const Node* from = senderLocked(*link);
  auto peer = nodes_.find(req.PeerWGPub);
  // Bridged peers have no direct socket, and an offline node cannot be told.
  if (!from || peer == nodes_.end() || &peer->second == from || !peer->second.link) return;
  sendPunchLocked(*from, peer->second);
  sendPunchLocked(peer->second, *from);
}

base::Result<void> Coordinator::punch(const std::string& a, const std::string& b) {
  std::lock_guard lock(mu_);
  auto first = findLocked(a);
  if (!first) return base::fail(first.error());
  auto second = findLocked(b);
  if (!second) return base::fail(second.error());
  if (*first == *second) return base::fail("bir dugum kendisiyle delik acamaz");
  for (const Node* n : {*first, *second})
    if (!n->link) return base::fail(base::errorf("%q dugumu cevrimdisi", n->name));
  sendPunchLocked(**first, **second);
  sendPunchLocked(**second, **first);
  return {};
}

base::Result<std::vector<std::string>> Coordinator::endpoints(const std::string& which) const {
  std::lock_guard lock(mu_);
  auto node = findLocked(which);
  if (!node) return base::fail(node.error());
  return (*node)->endpoints;
}

base::Result<std::vector<std::string>> Coordinator::awaitEndpoints(const std::string& which, Millis timeout) const {
  return awaitNode<std::vector<std::string>>(which, timeout, "net_endpoints",
                                             [](const Node& n) -> std::optional<std::vector<std::string>> {
                                               if (n.endpoints.empty()) return std::nullopt;
                                               return n.endpoints;
                                             });
}

base::Result<NetStatusRecord> Coordinator::status(const std::string& which) const {
  std::lock_guard lock(mu_);
  auto node = findLocked(which);
  if (!node) return base::fail(node.error());
  if (!(*node)->status) return base::fail(base::errorf("%q dugumu henuz net_status gondermedi", which));
  return *(*node)->status;
}

base::Result<NetStatusRecord> Coordinator::awaitStatus(const std::string& which,
                                                       const std::function<bool(const NetStatusRecord&)>& done,
                                                       Millis timeout) const {
  return awaitNode<NetStatusRecord>(which, timeout, "net_status",
                                    [&done](const Node& n) -> std::optional<NetStatusRecord> {
                                      if (!n.status || !done(*n.status)) return std::nullopt;
                                      return n.status;
                                    });
}

}  // namespace service::net
