// The network's access rules and DNS data: in every full map, and sent to
// every online node when a test changes them.
#include "net_coordinator.hpp"

namespace service::net {

std::optional<protocol::NetDNS> Coordinator::dnsLocked() const {
  auto dns = dns_;
  if (dns && dns->Resolver.empty()) dns->Resolver = ipv4Text(pool_.resolver());
  return dns;
}

void Coordinator::setACL(std::vector<protocol::NetACLRule> rules) {
  std::lock_guard lock(mu_);
  acl_ = std::move(rules);
  ++epoch_;
  sendDeltasLocked(
      [this](protocol::NetMap& m) {
        // An empty list clears the rules: `acl_set` says the list counts.
        m.ACLSet = true;
        m.ACL = acl_;
      },
      {});
}

void Coordinator::setDNS(protocol::NetDNS dns) {
  std::lock_guard lock(mu_);
  dns_ = std::move(dns);
  ++epoch_;
  sendDeltasLocked([this](protocol::NetMap& m) { m.DNS = dnsLocked(); }, {});
}

}  // namespace service::net
