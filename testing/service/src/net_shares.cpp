// The nodes' own shares: "net_share_create" answered by script, the share
// carried in the maps of its owner and its grantees, "net_share_delete".
#include <chrono>

#include "base/json.hpp"
#include "net_coordinator.hpp"
#include "protocol/envelope.hpp"

namespace service::net {

bool Coordinator::grantedLocked(const Share& share, const Node& to) const {
  if (to.key == share.ownerKey) return false;
  for (const auto& g : share.to) {
    if (g.Type != "device" || g.ID == to.name || g.ID == to.nodeID) return true;
  }
  return false;
}

protocol::NetShareOut Coordinator::shareOutLocked(const Share& share) const {
  protocol::NetShareOut out{.ID = share.id, .Name = share.name, .Port = share.port, .Proto = share.proto};
  out.ExpiresUnix = share.expiresUnix;
  for (const auto& [key, n] : nodes_)
    if (grantedLocked(share, n)) out.Allow.push_back(ipv4Text(n.ip));
  return out;
}

protocol::NetShareIn Coordinator::shareInLocked(const Share& share) const {
  const auto& owner = nodes_.at(share.ownerKey);
  return {.ID = share.id,
          .Name = share.name,
          .OwnerName = owner.name,
          .OwnerIP = ipv4Text(owner.ip),
          .Port = share.port,
          .Proto = share.proto,
          .ExpiresUnix = share.expiresUnix};
}

void Coordinator::addSharesLocked(protocol::NetMap& m, const Node& to) const {
  for (const auto& [id, share] : shares_) {
    if (share.ownerKey == to.key) m.SharesOut.push_back(shareOutLocked(share));
    if (grantedLocked(share, to)) m.SharesIn.push_back(shareInLocked(share));
  }
}

void Coordinator::sendShareDeltasLocked(const Share& share, bool removed) {
  ++epoch_;
  for (const auto& [key, n] : nodes_) {
    const bool owner = key == share.ownerKey;
    if (!n.link || (!owner && !grantedLocked(share, n))) continue;
    protocol::NetMap m;
    m.Type = std::string(protocol::TypeNetMap);
    m.Epoch = epoch_;
    m.Self = peerOf(n);
    if (owner && removed) m.RemovedSharesOut = {share.id};
    if (owner && !removed) m.SharesOut = {shareOutLocked(share)};
    if (!owner && removed) m.RemovedSharesIn = {share.id};
    if (!owner && !removed) m.SharesIn = {shareInLocked(share)};
    if (auto text = protocol::Marshal(m, protocol::TypeNetMap)) sendLocked(*n.link, std::move(*text));
  }
}

void Coordinator::createShare(const std::shared_ptr<Link>& link, const std::string& text) {
  protocol::NetShareCreate req;
  if (!base::json::decode(text, req)) return;
  std::lock_guard lock(mu_);
  auto owner = nodes_.find(link->key);
  if (owner == nodes_.end() || shareAnswer_ == "silent") return;
  protocol::NetShareResult result{.Type = std::string(protocol::TypeNetShareResult), .ReqID = req.ReqID};
  if (shareAnswer_ == "refuse") {
    result.Code = script_.shareRefusal.Code;
    result.Message = script_.shareRefusal.Message;
  } else {
    Share share{.id = "share-" + std::to_string(++shareCount_),
                .ownerKey = owner->first,
                .name = req.Name.empty() ? owner->second.name + "-" + std::to_string(req.Port) : req.Name,
                .port = req.Port,
                .proto = req.Proto.empty() ? "tcp" : req.Proto,
                .to = req.To};
    if (req.ExpiresSec > 0) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      share.expiresUnix = std::chrono::duration_cast<std::chrono::seconds>(now).count() + req.ExpiresSec;
    }
    result.OK = true;
    result.ShareID = share.id;
    shares_[share.id] = share;
    if (auto out = protocol::Marshal(result, protocol::TypeNetShareResult)) sendLocked(*link, std::move(*out));
    sendShareDeltasLocked(share, false);
    return;
  }
  if (auto out = protocol::Marshal(result, protocol::TypeNetShareResult)) sendLocked(*link, std::move(*out));
}

void Coordinator::setShareAnswer(std::string answer) {
  std::lock_guard lock(mu_);
  shareAnswer_ = std::move(answer);
}

void Coordinator::deleteShare(const std::shared_ptr<Link>& link, const std::string& text) {
  protocol::NetShareDelete req;
  if (!base::json::decode(text, req)) return;
  std::lock_guard lock(mu_);
  auto it = shares_.find(req.ShareID);
  if (it == shares_.end() || it->second.ownerKey != link->key) return;
  const Share gone = it->second;
  sendShareDeltasLocked(gone, true);
  shares_.erase(it);
}

}  // namespace service::net
