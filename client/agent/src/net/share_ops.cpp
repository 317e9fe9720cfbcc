#include "net/share_ops.hpp"

#include "agent/agent.hpp"

namespace agent::net {

base::Result<localctl::ShareInfo> shareCreate(const netRuntime& rt, const base::Context&, const localctl::ShareSpec&) {
  return base::fail(nodeless(rt));
}

base::Result<localctl::ShareInfo> shareDelete(const netRuntime& rt, const base::Context&, const std::string&) {
  return base::fail(nodeless(rt));
}

base::Result<std::vector<localctl::ShareInfo>> shareList(const netRuntime& rt) { return base::fail(nodeless(rt)); }

base::Result<std::string> accessOpen(const netRuntime& rt, const base::Context&, const std::string&,
                                     const std::string&) {
  return base::fail(nodeless(rt));
}

base::Result<void> accessClose(const netRuntime&, const std::string& local) {
  // Listeners enter the table only through accessOpen past get(), which
  // comes with the node: none is open here.
  return base::fail(std::string(noListenerText) + local);
}

base::Result<std::vector<protocol::NetShareIn>> netSharesIn(const netRuntime& rt) { return base::fail(nodeless(rt)); }

base::Result<std::vector<localctl::PathInfo>> netPaths(const netRuntime& rt) { return base::fail(nodeless(rt)); }

boost::asio::awaitable<base::Result<void>> netWaitReady(const netRuntime& rt, base::Context ctx) {
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  co_return co_await handle->node->WaitReady(std::move(ctx));
}

}  // namespace agent::net
