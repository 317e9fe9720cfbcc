#include "net/embedded_net.hpp"

namespace desktop {

boost::asio::awaitable<base::Result<void>> embeddedNet::AccessClose(std::string local) {
  co_return co_await ag_->AccessClose(std::move(local));
}
boost::asio::awaitable<base::Result<std::string>> embeddedNet::AccessOpen(base::Context ctx, std::string target,
                                                                          std::string local) {
  co_return co_await ag_->AccessOpen(std::move(ctx), std::move(target), std::move(local));
}
boost::asio::awaitable<base::Result<localctl::ShareInfo>> embeddedNet::ShareCreate(base::Context ctx,
                                                                                   localctl::ShareSpec spec) {
  co_return co_await ag_->ShareCreate(std::move(ctx), std::move(spec));
}
boost::asio::awaitable<base::Result<localctl::ShareInfo>> embeddedNet::ShareDelete(base::Context ctx,
                                                                                   std::string idOrName) {
  co_return co_await ag_->ShareDelete(std::move(ctx), std::move(idOrName));
}
boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> embeddedNet::ShareList() {
  co_return co_await ag_->ShareList();
}
boost::asio::awaitable<base::Result<void>> embeddedNet::NetWaitReady(base::Context ctx) {
  co_return co_await ag_->NetWaitReady(std::move(ctx));
}
base::Result<std::vector<protocol::NetShareIn>> embeddedNet::sharesIn() { return ag_->NetSharesIn(); }
base::Result<std::vector<localctl::PathInfo>> embeddedNet::paths() { return ag_->NetPaths(); }

}  // namespace desktop
