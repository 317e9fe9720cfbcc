#include "net_coordinator.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "server_impl.hpp"

namespace service::net {

base::Result<std::shared_ptr<Coordinator>> Coordinator::create(NetScript script, Server::Impl& impl) {
  auto pool = AddressPool::parse(script.pool);
  if (!pool) return base::fail(pool.error());
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(script), *pool, impl));
}

NetCounters Coordinator::counters() const {
  return {counters_.relayed.load(),   counters_.unknownDestination.load(), counters_.unregisteredSender.load(),
          counters_.overBound.load(), counters_.bridgedOut.load(),         counters_.bridgedIn.load()};
}

std::shared_ptr<Coordinator::Link> Coordinator::linkOf(const std::shared_ptr<Connection::State>& state) {
  std::lock_guard lock(mu_);
  auto& link = links_[state->index];
  if (!link) {
    link = std::make_shared<Link>();
    link->index = state->index;
    link->submit = state->submit;
  }
  return link;
}

protocol::NetPeer Coordinator::peerOf(const Node& n) const {
  return {.NodeID = n.nodeID,
          .WGPub = n.key,
          .IP = ipv4Text(n.ip),
          .Name = n.name,
          .Kind = script_.kind,
          .Online = n.link != nullptr,
          .DiscoPub = n.discoPub,
          .TUN = n.tun};
}

protocol::NetPeer Coordinator::peerOf(const Bridge& b) const {
  return {.NodeID = "bridge-" + b.name,
          .WGPub = b.key,
          .IP = ipv4Text(b.ip),
          .Name = b.name,
          .Kind = "bridge",
          .Online = true,
          .DiscoPub = {},
          .TUN = false};
}

bool Coordinator::takenLocked(std::uint32_t ip) const {
  // A TUN-mode node takes every packet to the resolver address for its own
  // DNS: a peer there could not be reached.
  if (script_.tun && ip == pool_.resolver()) return true;
  return keyByIP_.contains(ip) || bridges_.contains(ip);
}

void Coordinator::sendLocked(Link& to, std::string text) {
  to.submit({.kind = Outgoing::Kind::Text, .data = std::move(text)});
}

void Coordinator::refuseLocked(Link& to, std::string code, std::string message) {
  protocol::NetError err{.Type = {}, .Code = std::move(code), .Message = std::move(message)};
  err.Type = std::string(protocol::TypeNetError);
  if (auto text = protocol::Marshal(err, protocol::TypeNetError)) sendLocked(to, std::move(*text));
}

void Coordinator::sendFullMapLocked(const Node& to) {
  protocol::NetMap m;
  m.Type = std::string(protocol::TypeNetMap);
  m.Epoch = epoch_;
  m.Full = true;
  m.Self = peerOf(to);
  m.MTU = script_.mtu;
  for (const auto& [key, n] : nodes_)
    if (key != to.key) m.Peers.push_back(peerOf(n));
  for (const auto& [ip, b] : bridges_) m.Peers.push_back(peerOf(*b));
  addSharesLocked(m, to);
  m.ACLSet = !acl_.empty();
  m.ACL = acl_;
  m.DNS = dnsLocked();
  if (auto text = protocol::Marshal(m, protocol::TypeNetMap)) sendLocked(*to.link, std::move(*text));
}

void Coordinator::sendDeltasLocked(const std::function<void(protocol::NetMap&)>& fill, const std::string& except) {
  for (const auto& [key, n] : nodes_) {
    if (key == except || !n.link) continue;
    protocol::NetMap m;
    m.Type = std::string(protocol::TypeNetMap);
    m.Epoch = epoch_;
    m.Self = peerOf(n);
    fill(m);
    if (auto text = protocol::Marshal(m, protocol::TypeNetMap)) sendLocked(*n.link, std::move(*text));
  }
}

void Coordinator::sendDeltaLocked(const protocol::NetPeer& changed, const std::string& except) {
  sendDeltasLocked([&changed](protocol::NetMap& m) { m.Peers = {changed}; }, except);
}

void Coordinator::goOfflineLocked(Node& node) {
  node.link.reset();
  // Its TUN mode ended with the link; a new link starts in user space.
  node.tun = false;
  ++epoch_;
  sendDeltaLocked(peerOf(node), node.key);
}

std::shared_ptr<Coordinator::Link> Coordinator::newestOnlineLocked() const {
  std::shared_ptr<Link> newest;
  for (const auto& [key, n] : nodes_)
    if (n.link && (!newest || n.link->index > newest->index)) newest = n.link;
  return newest;
}

void Coordinator::registerNode(const std::shared_ptr<Link>& link, const std::string& text) {
  protocol::NetRegister reg;
  std::lock_guard lock(mu_);
  if (script_.refuse) {
    refuseLocked(*link, script_.refuse->Code, script_.refuse->Message);
    return;
  }
  if (!base::json::decode(text, reg)) {
    refuseLocked(*link, "bad_request", "net_register okunamadi");
    return;
  }
  auto raw = base::decodeBase64Strict(reg.WGPub);
  if (!raw || raw->size() != 32) {
    refuseLocked(*link, "invalid_key", "wg_pub 32 baytlik Base64 anahtar olmali");
    return;
  }
  auto found = nodes_.find(reg.WGPub);
  if (found == nodes_.end()) {
    const auto ip = pool_.next([this](std::uint32_t a) { return takenLocked(a); });
    if (!ip) {
      refuseLocked(*link, "pool_exhausted", "adres havuzu dolu");
      return;
    }
    Node n;
    n.key = reg.WGPub;
    n.nodeID = "node-" + std::to_string(++nodeCount_);
    n.ip = *ip;
    keyByIP_[*ip] = n.key;
    found = nodes_.emplace(n.key, std::move(n)).first;
  }
  Node& node = found->second;
  // A link that registers another key leaves its earlier node offline.
  if (!link->key.empty() && link->key != node.key) {
    if (auto earlier = nodes_.find(link->key); earlier != nodes_.end() && earlier->second.link == link)
      goOfflineLocked(earlier->second);
  }
  // The same key on a newer link (a reconnect) takes the node over.
  if (node.link && node.link != link) node.link->key.clear();
  // Endpoints and TUN mode belong to the node as it ran on the link that reported them.
  if (node.link != link) {
    node.endpoints.clear();
    node.tun = false;
  }
  node.link = link;
  link->key = node.key;
  node.name = reg.Name.empty() ? node.nodeID : reg.Name;
  node.discoPub = reg.DiscoPub;

  protocol::NetRegistered ok;
  ok.Type = std::string(protocol::TypeNetRegistered);
  ok.NodeID = node.nodeID;
  ok.IP = ipv4Text(node.ip);
  ok.Name = node.name;
  ok.MTU = script_.mtu;
  ok.Kind = script_.kind;
  ok.Punch = script_.punch;
  ok.STUN = script_.stun;
  ok.STUNPort = script_.stunPort != 0 ? script_.stunPort : stunPort_;
  ok.TUN = script_.tun;
  ok.Pool = script_.announcedPool.value_or(pool_.text());
  ok.ALog = script_.alog;
  if (auto out = protocol::Marshal(ok, protocol::TypeNetRegistered)) sendLocked(*link, std::move(*out));
  ++epoch_;
  if (!script_.holdFirstMap) sendFullMapLocked(node);
  sendDeltaLocked(peerOf(node), node.key);
  // Shares granted to the newcomer now allow it.
  for (const auto& [id, share] : shares_)
    if (grantedLocked(share, node)) sendShareDeltasLocked(share, false);
}

void Coordinator::linkClosed(const Connection::State& state) {
  std::lock_guard lock(mu_);
  auto it = links_.find(state.index);
  if (it == links_.end()) return;
  const auto link = it->second;
  links_.erase(it);
  if (link->key.empty()) return;
  auto node = nodes_.find(link->key);
  if (node == nodes_.end() || node->second.link != link) return;
  goOfflineLocked(node->second);
}

}  // namespace service::net
