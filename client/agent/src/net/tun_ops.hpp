#pragma once
// The agent's switches of the system-wide network layer (TUN mode), as the
// desktop's network page and the local control socket call them. Each takes
// the node from the runtime first; between connections only the wish moves.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "localctl/net_records.hpp"
#include "net/net_runtime.hpp"
#include "wgnet/node.hpp"
#include "wgnet/tun_mode.hpp"

namespace agent::net {

// The refusal of NetUp when TUN mode is switched off in this agent.
inline constexpr std::string_view tunOffText =
    "tam ag katmani (Mod B) bu istemcide kapali (--no-net / --no-tun) veya bu isletim sisteminde desteklenmiyor";
// NetTunStatus's reason while there is no node.
inline constexpr std::string_view noNodeReason =
    "Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)";

// TUN mode is allowed unless the private network or TUN mode is switched off.
bool tunSupported(bool noNet, bool noTUN);

// Deny-inbound: the agent's option, or QUARNO_NET_DENY_INBOUND (trimmed,
// lower-cased) "1", "true" or "on".
bool tunDenyInbound(bool option);

// What the agent's TUN switches need besides the runtime.
struct tunConfig {
  bool supported = false;
  bool isService = false;
  wgnet::TUNOptions options{};  // DenyInbound already from tunDenyInbound
  std::function<void(const std::string&)> onEvent{};
  base::Duration readyWait = std::chrono::seconds(15);
};

// Whether TUN mode is allowed is asked before anything else, so that an agent
// that never allows it says so rather than "not available". The wish changes
// only on success.
boost::asio::awaitable<base::Result<localctl::TunInfo>> netUp(netRuntime& rt, tunConfig cfg, base::Context ctx);
// The wish is cleared first: it holds even when the rest fails.
boost::asio::awaitable<base::Result<localctl::TunInfo>> netDown(netRuntime& rt,
                                                                std::function<void(const std::string&)> onEvent);
// Never fails: without a node, the wish and the reason.
localctl::TunInfo netTunStatus(const netRuntime& rt);

// The node's TUN state as the desktop shows it, with the peers and the wish.
localctl::TunInfo tunInfo(const wgnet::Node& node, bool wanted);

// Switches TUN mode on again on a new connection's ready node when it is
// wanted; the outcome goes to the host as an event, the wish stays.
boost::asio::awaitable<void> resumeTun(std::shared_ptr<wgnet::Node> node, bool wanted, tunConfig cfg);

}  // namespace agent::net
