// Applying the service's maps: the state, then the device's peers mirrored
// from it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/sprintf.hpp"
#include "node_engine.hpp"
#include "path_mgr.hpp"
#include "share_server.hpp"
#include "tracked_conn.hpp"
#include "wgnet/node.hpp"
#include "wgnet/relay_bind.hpp"

namespace wgnet {

namespace asio = boost::asio;

void Node::applyMap(const protocol::NetMap& map) {
  netmap::NetState snapshot;
  // Declared before the lock: the last reference to a dialed connection may
  // go here, and its destructor takes the lock.
  std::vector<std::shared_ptr<trackedConn>> unshared;
  std::shared_ptr<detail::shareServer> shares;
  std::vector<protocol::NetShareOut> own;
  std::vector<std::string> punch;
  bool direct = false;
  {
    std::lock_guard lock(mu_);
    if (!dev_ || closed_) return;
    state_.Apply(map);
    syncPeersLocked();
    if (!DisableShares) {
      for (const auto& [id, share] : state_.SharesOut) own.push_back(share);
    }
    shares = shares_;
    updateFilterLocked();
    snapshot = state_;
    unshared = unsharedDialedLocked();
    punch.swap(pendPunch_);
    direct = pm_ != nullptr;
  }
  const auto link = directLink();
  for (auto& key : punch) asio::co_spawn(ex_, requestPunch(link, std::move(key)), asio::detached);
  if (direct) kickStatus();
  closeDialed(std::move(unshared));
  // Listening on the stack is awaited, so the server's own task applies the
  // newest list.
  if (shares) shares->post(std::move(own));
  ready_.cancel();
  if (OnMap) OnMap(snapshot);
}

void Node::syncPeersLocked() {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const auto& [key, addr] = *it;
    const auto st = state_.Peers.find(key);
    if (st != state_.Peers.end() && st->second.IP == addr) {
      ++it;
      continue;
    }
    if (auto hex = detail::hexKey(key)) (void)dev_->IpcSet("public_key=" + *hex + "\nremove=true\n");
    if (pm_) {
      if (auto ip = wireguard::IpAddr::parse(addr)) pm_->removePeer(*ip);
    }
    it = peers_.erase(it);
  }
  for (const auto& [key, peer] : state_.Peers) {
    auto ip = wireguard::IpAddr::parse(peer.IP);
    // The network is IPv4: "/32" of an IPv6 address would route a quarter
    // of its address space to one peer.
    if (!ip || !ip->is4()) continue;
    if (!peers_.contains(key)) {
      auto hex = detail::hexKey(key);
      if (!hex) continue;
      const auto addr = ip->toString();
      const auto text = base::sprintf("public_key=%s\nallowed_ip=%s/32\nendpoint=%s\npersistent_keepalive_interval=0\n",
                                      *hex, addr, relayEP(*ip).DstToString());
      if (auto r = dev_->IpcSet(text); !r) {
        log_.warn("es eklenemedi", "ip", peer.IP, "hata", r.error());
        continue;
      }
      peers_.emplace(key, peer.IP);
    }
    // Only peers the device has reach the path manager, so the removals
    // above take each of them out again.
    if (pm_ && pm_->setPeer(*ip, key, peer.DiscoPub)) pendPunch_.push_back(key);
  }
}

}  // namespace wgnet
