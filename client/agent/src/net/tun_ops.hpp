#pragma once
// The agent's switches of the system-wide network layer (TUN mode), as the
// desktop's network page and the local control socket call them. Each takes
// the node from the runtime first; between connections only the wish moves.
#include "base/context.hpp"
#include "base/error.hpp"
#include "localctl/net_records.hpp"
#include "net/net_runtime.hpp"

namespace agent::net {

// The refusal of NetUp when TUN mode is switched off in this agent.
inline constexpr std::string_view tunOffText =
    "tam ag katmani (Mod B) bu istemcide kapali (--no-net / --no-tun) veya bu isletim sisteminde desteklenmiyor";
// NetTunStatus's reason while there is no node.
inline constexpr std::string_view noNodeReason =
    "Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)";

// TUN mode is allowed unless the private network or TUN mode is switched off.
bool tunSupported(bool noNet, bool noTUN);

// Whether TUN mode is allowed is asked before anything else, so that an agent
// that never allows it says so rather than "not available".
base::Result<localctl::TunInfo> netUp(netRuntime& rt, bool supported, const base::Context& ctx);
// The wish is cleared first: it holds even when the rest fails.
base::Result<localctl::TunInfo> netDown(netRuntime& rt, const base::Context& ctx);
// Never fails: without a node, the wish and the reason.
localctl::TunInfo netTunStatus(const netRuntime& rt);

}  // namespace agent::net
