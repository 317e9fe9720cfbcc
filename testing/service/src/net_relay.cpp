// Relay frames between links: the sender's address replaces the id, the
// destination is the node or bridged peer the id named.
#include "net_coordinator.hpp"
#include "protocol/frame.hpp"

namespace service::net {

bool Coordinator::take(const std::shared_ptr<Connection::State>& state, Message& m) {
  if (m.binary) {
    if (m.data.size() < protocol::FrameHeaderSize || static_cast<unsigned char>(m.data[0]) != protocol::FrameNetRelay)
      return false;
    relay(linkOf(state), std::move(m.data));
    return true;
  }
  if (m.type == protocol::TypeNetRegister) registerNode(linkOf(state), m.data);
  if (m.type == protocol::TypeNetShareCreate) createShare(linkOf(state), m.data);
  if (m.type == protocol::TypeNetShareDelete) deleteShare(linkOf(state), m.data);
  if (m.type == protocol::TypeNetEndpoints) storeEndpoints(linkOf(state), m.data);
  if (m.type == protocol::TypeNetPunchReq) brokerPunch(linkOf(state), m.data);
  if (m.type == protocol::TypeNetStatus) recordStatus(linkOf(state), m.data);
  if (m.type == protocol::TypeNetAccessLog) recordAccessLog(linkOf(state), m.data);
  if (m.type == protocol::TypeNetMode) recordMode(linkOf(state), m.data);
  return false;
}

void Coordinator::relay(const std::shared_ptr<Link>& from, std::string frame) {
  // `take` let only whole kind-8 headers through.
  const auto header = protocol::DecodeBodyFrame(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(frame.data()), protocol::FrameHeaderSize));
  if (!header) return;
  const std::uint64_t to = header->id;
  std::shared_ptr<Link> toLink;
  std::shared_ptr<Bridge> toBridge;
  std::uint32_t fromIP = 0;
  {
    std::lock_guard lock(mu_);
    const Node* sender = senderLocked(*from);
    if (!sender) {
      ++counters_.unregisteredSender;
      return;
    }
    fromIP = sender->ip;
    // Only the low 32 bits can be an address; anything above names nobody.
    if (to <= 0xffffffffu) {
      const auto ip = static_cast<std::uint32_t>(to);
      if (auto key = keyByIP_.find(ip); key != keyByIP_.end()) toLink = nodes_.at(key->second).link;
      if (auto b = bridges_.find(ip); b != bridges_.end()) {
        toBridge = b->second;
        toBridge->lastSender = from;
      }
    }
  }
  if (!toLink && !toBridge) {
    ++counters_.unknownDestination;
    return;
  }
  if (toBridge) {
    // The bare WireGuard packet, as wireguard-go takes it from a UDP socket.
    // The socket never blocks: a full send buffer loses the packet, as UDP may.
    boost::system::error_code ec;
    toBridge->socket.send_to(
        boost::asio::buffer(frame.data() + protocol::FrameHeaderSize, frame.size() - protocol::FrameHeaderSize),
        toBridge->peer, 0, ec);
    if (!ec) ++counters_.bridgedOut;
    return;
  }
  const auto flags = static_cast<std::uint8_t>(frame[protocol::FrameHeaderSize - 1]);
  protocol::WriteFrameHeader(frameHeaderOf(frame), protocol::FrameNetRelay, relayIdOf(fromIP), header->seq, flags);
  if (deliver(toLink, std::move(frame))) ++counters_.relayed;
}

bool Coordinator::deliver(const std::shared_ptr<Link>& to, std::string frame) {
  if (to->queued.load(std::memory_order_relaxed) >= script_.relayQueue) {
    ++counters_.overBound;
    return false;
  }
  to->queued.fetch_add(1, std::memory_order_relaxed);
  to->submit({.kind = Outgoing::Kind::Binary, .data = std::move(frame), .onDone = [to](bool) {
                to->queued.fetch_sub(1, std::memory_order_relaxed);
              }});
  return true;
}

}  // namespace service::net
