#pragma once
// Access listeners: a local port on this computer that leads to a share a
// peer offers this device. Opened one by one through AccessOpen (and closed
// through AccessClose), or from the agent's options once the node is ready;
// either kind ends with the connection's network context.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/net_runtime.hpp"
#include "net/start_net.hpp"
#include "origin/host_port.hpp"

namespace agent::net {

// AccessClose's refusal, followed by the address.
inline constexpr std::string_view noListenerText = "bu adreste IPC ile acilmis erisim dinleyicisi yok: ";

// The host and port of AccessOpen's local address (a blank one is
// "127.0.0.1:", an empty port meaning the share's): the host must be a
// loopback IP literal.
base::Result<origin::hostAndPort> accessLocal(std::string local);
// Listens on the loopback address `local` (blank: 127.0.0.1 at the share's
// port) and forwards to the share `target` names; the address it listens on.
boost::asio::awaitable<base::Result<std::string>> accessOpen(netRuntime& rt, base::Context ctx, std::string target,
                                                             std::string local, netEvents onEvent);
// Only listeners opened by accessOpen are in the table.
base::Result<void> accessClose(netRuntime& rt, const std::string& local);
// One listener of the agent's options, on the node's executor: tells the
// host what came of it and returns once it serves (or did not open).
boost::asio::awaitable<void> serveNetAccess(base::Context ctx, std::shared_ptr<wgnet::Node> node, std::string target,
                                            std::string local, netEvents onEvent);

}  // namespace agent::net
