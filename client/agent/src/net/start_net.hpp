#pragma once
// The private-network node of one server link: its key, its start-up on the
// link and what follows once the service's map made it ready.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "localctl/share_info.hpp"
#include "net/tun_ops.hpp"
#include "session/session_sender.hpp"
#include "wgnet/node.hpp"

namespace agent::net {

// The node's event lines for the host; may be unset.
using netEvents = std::function<void(const std::string&)>;
inline void emitNetEvent(const netEvents& onEvent, const std::string& line) {
  if (onEvent) onEvent(line);
}

// What the agent gives each link's node.
struct netConfig {
  base::Logger log;
  std::string keyPath;     // netKeyPath's answer
  std::string hostName;    // the computer's name, as the network shows it
  std::string serverAddr;  // "host:port" of the service
  bool noP2P = false;
  base::Duration aLogInterval{};
  base::Duration shareReplyLimit = std::chrono::seconds(15);  // a share request's wait for the answer
  netEvents onEvent;
  // Made once the node is ready, in this order.
  std::vector<localctl::ShareSpec> shares;
  std::vector<NetAccessSpec> access;
  std::function<void(wgnet::DirectTimings&)> directTimings;  // tests shrink them
  // TUN mode wished on an earlier link comes back once the node is ready.
  tunConfig tun;
  std::function<bool()> tunWanted;  // unset: never wished
};

// The key file: `option` when set, else "quarno/wg.key" in the user's
// configuration folder; empty when there is no such folder.
std::string netKeyPath(const std::string& option);

// Makes the link's node and registers it, then leaves netBootstrap running as
// a task of the link. Null, after a warning, when the key cannot be had or the
// registration cannot be sent: the link then runs without the network.
boost::asio::awaitable<std::shared_ptr<wgnet::Node>> startNet(base::Context ctx,
                                                              std::shared_ptr<session::sessionSender> cs,
                                                              const netConfig& cfg);

// Waits until the node is ready and tells the host, switches TUN mode on
// again when it is wished, then asks for the configured shares and opens the configured access listeners; ends
// silently with `ctx`.
boost::asio::awaitable<void> netBootstrap(base::Context ctx, std::shared_ptr<wgnet::Node> node, netConfig cfg);

}  // namespace agent::net
