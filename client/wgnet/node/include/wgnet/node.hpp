#pragma once
// The device's member of the private network for one server link.
//
//   auto node = wgnet::NewNode(ex, log, transport, hostName, key);
//   node->ServerHost = "relay.example";            // host options, before Register
//   co_await node->Register(ctx);                 // "net_register"
//   node->HandleControl(ctx, type, bytes);        // every "net_*" message, on the read loop
//   node->HandleFrame(id, payload);               // every relay frame, on the read loop
//   co_await node->WaitReady(ctx);                // from any coroutine, on its own executor
//   node->Close();                                // last
//
// "net_registered" starts the node: a user-space stack on the given address
// and a WireGuard device over it whose packets travel as relay frames. Each
// "net_map" after that is merged into the state and mirrored in the device's
// peers; the first one makes the node ready. A failure (a bad answer, a
// refusal of the service, a stack that cannot start) is kept, the first one
// only, and the node goes on working.
//
// When the service allows direct paths, a path manager and a UDP socket of
// the node's own carry packets straight to the peers they can reach; the
// relay remains the fallback.
//
// Threads: HandleControl and HandleFrame never wait. The device and the
// stack run threads of their own, which never wait on the caller's
// executor; Close joins them, so it must not run on one of them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mailbox.hpp"
#include "netmap/net_state.hpp"
#include "netstack/conn.hpp"
#include "protocol/net_map.hpp"
#include "wgnet/keys.hpp"
#include "wgnet/path_info.hpp"
#include "wgnet/path_timings.hpp"
#include "wgnet/transport.hpp"
#include "wireguard/addr.hpp"

namespace netstack {
class Stack;
}  // namespace netstack
namespace tun {
class Device;
}

namespace wgnet {

class Node;
class Filter;

// Builds a node and starts its relay pump on `ex`, which must run one
// handler at a time. Never fails. An empty logger means the process default.
std::shared_ptr<Node> NewNode(boost::asio::any_io_executor ex, std::optional<base::Logger> log,
                              std::shared_ptr<Transport> tr, std::string name, Key key);

namespace detail {
class directConn;
class nodeDevice;
struct nodeEngine;
class shareServer;
}  // namespace detail
class pathMgr;
class relayBind;
struct TrafficCounts;

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Host options: set after NewNode and before Register, read without a lock.
  std::string ServerHost;
  bool DisableDirect = false;  // NewNode sets it from the environment
  std::chrono::nanoseconds ALogInterval{};
  std::vector<std::string> STUNServers;
  std::function<void(const netmap::NetState&)> OnMap;  // after every applied map, no lock held
  bool DisableShares = false;
  bool AllowLoopbackCandidates = false;                                 // QUARNO_NET_ALLOW_LOOPBACK is exactly "1"
  std::chrono::nanoseconds ShareReplyLimit = std::chrono::seconds(15);  // CreateShare's wait for the answer
  DirectTimings Direct;                                                 // the direct paths' tunables and loops
  PathClock DirectClock;                                                // the path manager's clock; empty: the system's

  // Sends "net_register"; the send's error.
  boost::asio::awaitable<base::Result<void>> Register(base::Context ctx);
  // One "net_*" control message. Never waits; what does not decode is ignored.
  void HandleControl(const base::Context& ctx, std::string_view type, std::string_view message);
  // One relay frame's payload. Never waits.
  void HandleFrame(std::uint64_t relayID, base::ByteView payload);
  // Ready (success), the first failure, or the context's error, whichever
  // comes first; resumes on the awaiting coroutine's executor.
  boost::asio::awaitable<base::Result<void>> WaitReady(base::Context ctx);
  // Ends once the node fails, and a reader of the first failure.
  std::pair<base::Context, std::function<std::optional<base::Error>()>> Failed() const;
  // A copy of the merged map.
  netmap::NetState State() const;
  // Every peer of the map and how it is reached, by name.
  std::vector<PathInfo> Paths() const;
  // Whether the service allowed direct paths and the direct socket opened.
  bool DirectEnabled() const;
  // The relay transport's counters.
  TrafficCounts TrafficStats() const;
  // Tests only: the direct socket drops what it receives and pretends to
  // send, so direct paths die as on a broken network. Nothing without one.
  void BlackholeDirectForTesting(bool on);
  // The executor the node's tasks run on (the one NewNode was given).
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  // The user-space stack the node's device runs on, once "net_registered"
  // started it; null before. After Close its operations fail.
  std::shared_ptr<netstack::Stack> UserStack() const;
  // Idempotent. Connections dialed through the node stay open.
  void Close();

  // The access-log reporter that TUN mode starts once the filter aggregates:
  // every ALogInterval (30 s when not positive) it drains the filter and
  // sends a non-empty window as "net_access_log"; a failed send loses that
  // window. Ends on `done` or Close, without sending the unfinished window.
  // Reads the node only before its first wait.
  boost::asio::awaitable<void> alogLoop(std::shared_ptr<Filter> filter, base::Context done);

  // A peer's service through the private network: "tcp" or "udp" to
  // "ip:port". The connection is tracked until it is closed, and a map in
  // which no incoming share names its address, port and protocol closes it.
  boost::asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> DialContext(base::Context ctx,
                                                                                    std::string network,
                                                                                    std::string address);
  // The one incoming share a target ("name" or "name:port") names.
  base::Result<protocol::NetShareIn> Resolve(std::string_view target) const;
  boost::asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> DialShare(base::Context ctx,
                                                                                  std::string target);
  base::Result<std::string> ShareProto(std::string_view target) const;
  // Asks the service for a share of this device; its id. The request's type
  // and id are filled in here. Awaitable from any executor.
  boost::asio::awaitable<base::Result<std::string>> CreateShare(base::Context ctx, protocol::NetShareCreate request);
  // Asks the service to remove a share; no answer is awaited.
  boost::asio::awaitable<base::Result<void>> DeleteShare(base::Context ctx, std::string shareID);

  // Public for make_shared only: nobody outside the node can name an engine.
  Node(boost::asio::any_io_executor ex, base::Logger log, std::shared_ptr<Transport> tr, std::string name, Key key,
       std::shared_ptr<const detail::nodeEngine> engine);

 private:
  struct trackedConn;

  base::Result<void> start(const protocol::NetRegistered& reg);
  base::Result<void> newDeviceLocked(std::shared_ptr<tun::Device> tunDev);
  void startDirectLocked(const protocol::NetRegistered& reg);
  void kickStatus();
  // What the direct paths' tasks need of the node to talk to the service.
  struct serviceLink {
    base::Context stop;
    DirectTimings timings;
    std::shared_ptr<Transport> tr;
  };
  serviceLink directLink() const { return {stop_.ctx, Direct, tr_}; }
  // The direct paths' tasks hold the node weakly and end with stop_.
  static boost::asio::awaitable<void> stepLoop(std::shared_ptr<pathMgr> pm, serviceLink link, PathClock clock);
  static boost::asio::awaitable<void> endpointLoop(std::weak_ptr<Node> weak, serviceLink link,
                                                   std::shared_ptr<detail::directConn> dc,
                                                   std::vector<std::string> servers);
  static boost::asio::awaitable<void> statusLoop(std::weak_ptr<Node> weak, serviceLink link,
                                                 std::shared_ptr<pathMgr> pm,
                                                 std::shared_ptr<base::Mailbox<bool>> kick);
  static boost::asio::awaitable<void> requestPunch(serviceLink link, std::string wgPub);
  void applyMap(const protocol::NetMap& map);
  void syncPeersLocked();
  void updateFilterLocked();
  void fail(base::Error err);
  void shareResult(const protocol::NetShareResult& result);
  void forgetDialed(const void* conn);
  std::vector<std::shared_ptr<trackedConn>> unsharedDialedLocked() const;
  void closeDialed(std::vector<std::shared_ptr<trackedConn>> conns);

  const boost::asio::any_io_executor ex_;
  const base::Logger log_;
  const std::shared_ptr<Transport> tr_;
  const Key key_;
  const std::string name_;
  const std::shared_ptr<relayBind> bind_;
  const std::shared_ptr<const detail::nodeEngine> engine_;
  std::optional<DiscoKey> disco_;

  mutable std::mutex mu_;
  netmap::NetState state_;
  std::unique_ptr<detail::nodeDevice> dev_;
  std::shared_ptr<netstack::Stack> tnet_;
  boost::asio::ip::address_v4 selfIP_;
  std::map<std::string, std::string> peers_;  // base64 key -> the address text it was added with
  bool closed_ = false;
  std::optional<base::Error> failErr_;
  bool serverTun_ = false;
  bool serverALog_ = false;
  std::optional<wireguard::Prefix> pool_;
  int mtu_ = 0;
  std::vector<std::string> pendPunch_;
  std::shared_ptr<pathMgr> pm_;             // while direct paths run
  std::shared_ptr<detail::directConn> dc_;  // the direct socket
  std::vector<std::string> lastEps_;        // the endpoints last sent
  bool symmetric_ = false;                  // the last gathering saw a symmetric NAT
  std::string lastReport_;                  // the change key of the last path report
  const std::shared_ptr<base::Mailbox<bool>> statusKick_ = std::make_shared<base::Mailbox<bool>>();
  std::shared_ptr<detail::shareServer> shares_;               // while the device runs on the user-space stack
  std::map<const void*, std::weak_ptr<trackedConn>> dialed_;  // by the tracked connection's address
  // Share requests waiting for their answer, by request id.
  std::map<std::string, std::shared_ptr<base::Mailbox<protocol::NetShareResult>>> pending_;
  bool tunOn_ = false;
  std::string tunName_;
  std::vector<std::function<void()>> tunUndo_;

  // One-shot signals: a context that is cancelled once.
  base::CancelableContext ready_;
  base::CancelableContext failed_;
  base::CancelableContext stop_;
};

}  // namespace wgnet
