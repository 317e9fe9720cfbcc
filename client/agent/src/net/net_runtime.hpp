#pragma once
// The agent's handle on the private network: the node of the current server
// connection (absent between connections and while the network is off) and
// what must outlive one call or one connection. The TUN wish is the one piece
// that survives connections; everything else is forgotten with its node.
//
// Every member is guarded by one lock, held only for a copy or an assignment:
// waiting on the node happens outside it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "localctl/share_info.hpp"
#include "wgnet/node.hpp"

namespace agent::net {

// The current pair, as `get` hands it out.
struct netHandle {
  base::Context ctx;
  std::shared_ptr<wgnet::Node> node;
};

class netRuntime {
 public:
  // Records the connection's network context and node; the read loop calls
  // it right after it started the node.
  void set(base::Context ctx, std::shared_ptr<wgnet::Node> node);
  // Forgets node and context when `node` is still the current one (the read
  // loop cancels the context itself right after). The wish stays.
  void clear(const std::shared_ptr<wgnet::Node>& node);
  // The current pair, or ErrNetUnavailable when there is no node.
  base::Result<netHandle> get() const;

  void setWanted(bool on);
  bool wanted() const;

  // Shares made through ShareCreate on this connection, by id: what the map
  // does not say about them (recipients, persistence) lives here.
  void keepShare(localctl::ShareInfo info);
  std::optional<localctl::ShareInfo> takeShare(const std::string& id);
  // Runs `f` with the kept shares under the lock; it may ask the node
  // (the runtime's lock comes before the node's).
  template <class F>
  auto withShares(F f) const {
    std::lock_guard lock(mu_);
    return f(shares_);
  }
  // Access listeners opened through AccessOpen, by their address: a new one
  // at an address ends the old; take removes and returns the end.
  void keepAccess(const std::string& address, base::CancelFunc end);
  std::optional<base::CancelFunc> takeAccess(const std::string& address);

 private:
  mutable std::mutex mu_;
  std::optional<base::Context> ctx_;
  std::shared_ptr<wgnet::Node> node_;
  std::map<std::string, localctl::ShareInfo> shares_;
  std::map<std::string, base::CancelFunc> access_;
  bool tunWanted_ = false;
};

// Why an operation whose work with the node is not built yet fails: get()'s
// error without a node, and ErrNetUnavailable with one too.
base::Error nodeless(const netRuntime& rt);

}  // namespace agent::net
