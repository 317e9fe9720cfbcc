#pragma once
// The agent's share operations and the queries of the desktop's
// shares page. Each takes the node from the runtime first, so between
// connections each fails with ErrNetUnavailable; closing an access listener
// needs no node.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "localctl/net_records.hpp"
#include "localctl/share_records.hpp"
#include "net/net_runtime.hpp"
#include "protocol/net_map.hpp"
#include "protocol/net_share.hpp"

namespace agent::net {

// The service's request for a share of this spec: "tcp" when no protocol is
// given, kept across restarts only when asked to.
protocol::NetShareCreate shareRequest(const localctl::ShareSpec& spec);
// Checks the spec, waits for the node, asks the service; the new share,
// kept for this connection.
boost::asio::awaitable<base::Result<localctl::ShareInfo>> shareCreate(netRuntime& rt, base::Context ctx,
                                                                      localctl::ShareSpec spec);
// By id, else by a name only one share has; no answer is awaited.
boost::asio::awaitable<base::Result<localctl::ShareInfo>> shareDelete(netRuntime& rt, base::Context ctx,
                                                                      std::string idOrName);
base::Result<std::vector<localctl::ShareInfo>> shareList(const netRuntime& rt);
// How a share's allowed peers are reached: "direct", "relay", "mixed", or
// empty when none of them is online.
std::string pathSummary(const std::vector<std::string>& allow, const std::vector<wgnet::PathInfo>& paths);
base::Result<std::vector<protocol::NetShareIn>> netSharesIn(const netRuntime& rt);
// The node's paths as the local control records give them.
std::vector<localctl::PathInfo> pathInfos(const wgnet::Node& node);
base::Result<std::vector<localctl::PathInfo>> netPaths(const netRuntime& rt);
// The current node's readiness (WaitReady), on the caller's executor.
boost::asio::awaitable<base::Result<void>> netWaitReady(const netRuntime& rt, base::Context ctx);

}  // namespace agent::net
