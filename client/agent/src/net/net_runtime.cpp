#include "net/net_runtime.hpp"

#include "agent/agent.hpp"

namespace agent {

const base::Error ErrNetUnavailable = base::Error::named("bu istemcide Quarno Net etkin degil");

namespace net {

void netRuntime::set(base::Context ctx, std::shared_ptr<wgnet::Node> node) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  node_ = std::move(node);
}

void netRuntime::clear(const std::shared_ptr<wgnet::Node>& node) {
  std::lock_guard lock(mu_);
  // A late clear from an older connection must not drop the newer node.
  if (node_ != node) return;
  node_.reset();
  ctx_.reset();
  shares_.clear();
  // The listeners end with the connection's network context, cancelled next.
  access_.clear();
}

base::Result<netHandle> netRuntime::get() const {
  std::lock_guard lock(mu_);
  if (!node_ || !ctx_) return base::fail(ErrNetUnavailable);
  return netHandle{*ctx_, node_};
}

void netRuntime::setWanted(bool on) {
  std::lock_guard lock(mu_);
  tunWanted_ = on;
}

bool netRuntime::wanted() const {
  std::lock_guard lock(mu_);
  return tunWanted_;
}

void netRuntime::keepShare(localctl::ShareInfo info) {
  std::lock_guard lock(mu_);
  auto id = info.ID;
  shares_[id] = std::move(info);
}

std::optional<localctl::ShareInfo> netRuntime::takeShare(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return std::nullopt;
  auto info = std::move(it->second);
  shares_.erase(it);
  return info;
}

void netRuntime::keepAccess(const std::string& address, base::CancelFunc end) {
  base::CancelFunc old;
  {
    std::lock_guard lock(mu_);
    auto& slot = access_[address];
    old = std::exchange(slot, std::move(end));
  }
  old();
}

std::optional<base::CancelFunc> netRuntime::takeAccess(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = access_.find(address);
  if (it == access_.end()) return std::nullopt;
  auto end = std::move(it->second);
  access_.erase(it);
  return end;
}

base::Error nodeless(const netRuntime& rt) {
  auto handle = rt.get();
  if (!handle) return std::move(handle.error());
  return ErrNetUnavailable;
}

}  // namespace net
}  // namespace agent
