#pragma once
// The stand-in's private-network coordinator (NetScript in service.hpp):
// registration and its answer, full and delta maps, the nodes' own shares,
// relay frames between links, bridged peers behind UDP sockets, direct
// paths (endpoints, punches, path reports and a STUN responder), the
// network's access rules and DNS data, and the nodes' access-log and
// TUN-mode reports.
//
// Threads: link messages, link ends and bridged datagrams arrive on the I/O
// thread; the test's calls (addBridge, counters) come from any thread. `mu_`
// guards the tables and is never held across anything that waits: sends only
// queue on a link (Connection::State::submit). A link's count of queued relay
// frames is atomic, lowered by the writer once a frame is out (or dropped).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection_state.hpp"
#include "net_address.hpp"
#include "service/service.hpp"

namespace service::net {

class Coordinator {
 public:
  static base::Result<std::shared_ptr<Coordinator>> create(NetScript script, Server::Impl& impl);

  const NetScript& script() const { return script_; }
  // One message of a link, on the I/O thread. Relay frames are taken (true,
  // their bytes moved out); "net_register" is answered and left to be
  // recorded like any message.
  bool take(const std::shared_ptr<Connection::State>& link, Message& m);
  // The link ended: its node goes offline for the others.
  void linkClosed(const Connection::State& link);
  base::Result<std::string> addBridge(const std::string& name, const std::string& wgPubB64,
                                      const std::string& privateIP, const std::string& udpPeer,
                                      const std::string& bindAddress);
  NetCounters counters() const;
  // How the next "net_share_create" requests are answered, as NetScript::shareAnswer.
  void setShareAnswer(std::string answer);

  // Opens the STUN responder's socket on `at` (a free port) and queues its
  // loop; before the I/O thread starts, so the port is fixed from then on.
  base::Result<void> startStun(const boost::asio::ip::address& at);
  std::uint16_t stunPort() const { return stunPort_; }
  base::Result<std::vector<std::string>> endpoints(const std::string& node) const;
  base::Result<std::vector<std::string>> awaitEndpoints(const std::string& node, Millis timeout) const;
  base::Result<void> punch(const std::string& a, const std::string& b);
  base::Result<NetStatusRecord> status(const std::string& node) const;
  base::Result<NetStatusRecord> awaitStatus(const std::string& node,
                                            const std::function<bool(const NetStatusRecord&)>& done,
                                            Millis timeout) const;
  base::Result<std::vector<protocol::NetAccessLog>> accessLogs(const std::string& node) const;
  base::Result<std::vector<protocol::NetAccessLog>> awaitAccessLogs(
      const std::string& node, const std::function<bool(const std::vector<protocol::NetAccessLog>&)>& done,
      Millis timeout) const;
  base::Result<std::vector<bool>> modes(const std::string& node) const;
  base::Result<std::vector<bool>> awaitModes(const std::string& node,
                                             const std::function<bool(const std::vector<bool>&)>& done,
                                             Millis timeout) const;
  void setACL(std::vector<protocol::NetACLRule> rules);
  void setDNS(protocol::NetDNS dns);

 private:
  struct Link {
    int index = 0;
    std::function<void(Outgoing)> submit;
    std::atomic<std::size_t> queued{0};  // relay frames handed to the link and not yet out
    std::string key;                     // its registered WireGuard key; under mu_
  };
  struct Node {
    std::string key;
    std::string nodeID;
    std::string name;
    std::string discoPub;
    std::uint32_t ip = 0;
    std::shared_ptr<Link> link;          // none while offline
    std::vector<std::string> endpoints;  // of its newest "net_endpoints" on its current link
    std::optional<NetStatusRecord> status;
    std::vector<protocol::NetAccessLog> accessLogs;  // the newest kKeptNetAccessLogs, oldest first
    std::vector<bool> modes;                         // of "net_mode", the newest kKeptNetModes, oldest first
    bool tun = false;                                // its newest "net_mode" on its current link
  };
  struct Bridge {
    explicit Bridge(boost::asio::io_context& ioc) : socket(ioc) {}
    std::string name;
    std::string key;
    std::uint32_t ip = 0;
    boost::asio::ip::udp::endpoint peer;
    boost::asio::ip::udp::socket socket;
    std::weak_ptr<Link> lastSender;  // under mu_
    std::uint32_t seq = 0;           // I/O thread only
  };

  Coordinator(NetScript script, AddressPool pool, Server::Impl& impl)
      : script_(std::move(script)),
        pool_(pool),
        impl_(impl),
        shareAnswer_(script_.shareAnswer),
        acl_(script_.acl),
        dns_(script_.dns) {}

  struct Share {
    std::string id;
    std::string ownerKey;
    std::string name;
    std::int64_t port = 0;
    std::string proto;
    std::vector<protocol::NetGrantee> to;
    std::int64_t expiresUnix = 0;
  };

  std::shared_ptr<Link> linkOf(const std::shared_ptr<Connection::State>& state);
  void createShare(const std::shared_ptr<Link>& link, const std::string& text);
  void deleteShare(const std::shared_ptr<Link>& link, const std::string& text);
  void registerNode(const std::shared_ptr<Link>& link, const std::string& text);
  void relay(const std::shared_ptr<Link>& from, std::string frame);
  // Queues a relay frame on `to` unless its bound is reached (then counted).
  bool deliver(const std::shared_ptr<Link>& to, std::string frame);
  boost::asio::awaitable<void> bridgeLoop(std::shared_ptr<Bridge> bridge);
  // Direct paths, from a link.
  void storeEndpoints(const std::shared_ptr<Link>& link, const std::string& text);
  void brokerPunch(const std::shared_ptr<Link>& link, const std::string& text);
  void recordStatus(const std::shared_ptr<Link>& link, const std::string& text);
  // The access log's and TUN mode's reports, from a link.
  void recordAccessLog(const std::shared_ptr<Link>& link, const std::string& text);
  void recordMode(const std::shared_ptr<Link>& link, const std::string& text);
  // Decodes `text` as an R and, when the link carries a registered node, lets
  // `keep` store it under mu_; then wakes the waiters.
  template <class R>
  void keepFromNode(const Link& link, const std::string& text, const std::function<void(Node&, R&)>& keep);

  // Under mu_.
  // The registered node whose current link this is; none for a link without one.
  Node* senderLocked(const Link& link);
  // The node named as Server's direct-path calls name it.
  base::Result<const Node*> findLocked(const std::string& which) const;
  void sendPunchLocked(const Node& to, const Node& about);
  // Waits on cv_ until `pick` gives a value for the node; a node not found
  // yet may still register meanwhile.
  template <class T>
  base::Result<T> awaitNode(const std::string& which, Millis timeout, std::string_view what,
                            const std::function<std::optional<T>(const Node&)>& pick) const;
  // A history a node keeps (`accessLogs`, `modes`), now or once `done` holds for it.
  template <class R>
  base::Result<std::vector<R>> historyOf(const std::string& which, std::vector<R> Node::*history) const;
  template <class R>
  base::Result<std::vector<R>> awaitHistory(const std::string& which, std::vector<R> Node::*history,
                                            std::string_view what,
                                            const std::function<bool(const std::vector<R>&)>& done,
                                            Millis timeout) const;
  protocol::NetPeer peerOf(const Node& n) const;
  protocol::NetPeer peerOf(const Bridge& b) const;
  bool takenLocked(std::uint32_t ip) const;
  void sendLocked(Link& to, std::string text);
  void sendFullMapLocked(const Node& to);
  // A delta that `fill` completes to every online node but `except`.
  void sendDeltasLocked(const std::function<void(protocol::NetMap&)>& fill, const std::string& except);
  // A delta with `changed` to every online node but `except`.
  void sendDeltaLocked(const protocol::NetPeer& changed, const std::string& except);
  // The node's link ended or now carries another node.
  void goOfflineLocked(Node& node);
  // The DNS data as the maps carry them.
  std::optional<protocol::NetDNS> dnsLocked() const;
  void refuseLocked(Link& to, std::string code, std::string message);
  std::shared_ptr<Link> newestOnlineLocked() const;
  // Shares, under mu_.
  bool grantedLocked(const Share& share, const Node& to) const;
  protocol::NetShareOut shareOutLocked(const Share& share) const;
  protocol::NetShareIn shareInLocked(const Share& share) const;
  void addSharesLocked(protocol::NetMap& m, const Node& to) const;
  // Deltas with the share (or its removal) to its owner and its grantees.
  void sendShareDeltasLocked(const Share& share, bool removed);

  const NetScript script_;
  const AddressPool pool_;
  Server::Impl& impl_;
  std::string shareAnswer_;                // under mu_; the script's until a test changes it
  std::vector<protocol::NetACLRule> acl_;  // under mu_; likewise
  std::optional<protocol::NetDNS> dns_;    // under mu_; likewise

  std::uint16_t stunPort_ = 0;  // fixed before the I/O thread starts

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a node's endpoints, status or reports changed
  std::map<int, std::shared_ptr<Link>> links_;
  std::map<std::string, Node> nodes_;  // by WireGuard key
  std::map<std::uint32_t, std::string> keyByIP_;
  std::map<std::uint32_t, std::shared_ptr<Bridge>> bridges_;
  std::map<std::string, Share> shares_;  // by id
  std::int64_t epoch_ = 0;
  int nodeCount_ = 0;
  int shareCount_ = 0;

  struct Counters {
    std::atomic<std::uint64_t> relayed{0}, unknownDestination{0}, unregisteredSender{0}, overBound{0}, bridgedOut{0},
        bridgedIn{0};
  } counters_;
};

}  // namespace service::net
