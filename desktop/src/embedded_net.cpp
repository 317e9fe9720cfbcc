#include "embedded_net.hpp"

#include "net_errors.hpp"

namespace desktop {

namespace {
base::Error unavailable() { return base::Error(std::string(kNetUnavailableText)); }
}  // namespace

boost::asio::awaitable<base::Result<void>> embeddedNet::AccessClose(std::string local) {
  co_return base::fail("bu adreste IPC ile acilmis erisim dinleyicisi yok: " + local);
}
boost::asio::awaitable<base::Result<std::string>> embeddedNet::AccessOpen(base::Context, std::string, std::string) {
  co_return base::fail(unavailable());
}
boost::asio::awaitable<base::Result<localctl::ShareInfo>> embeddedNet::ShareCreate(base::Context, localctl::ShareSpec) {
  co_return base::fail(unavailable());
}
boost::asio::awaitable<base::Result<localctl::ShareInfo>> embeddedNet::ShareDelete(base::Context, std::string) {
  co_return base::fail(unavailable());
}
boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> embeddedNet::ShareList() {
  co_return base::fail(unavailable());
}
boost::asio::awaitable<base::Result<void>> embeddedNet::NetWaitReady(base::Context) {
  co_return base::fail(unavailable());
}
base::Result<std::vector<protocol::NetShareIn>> embeddedNet::sharesIn() { return base::fail(unavailable()); }
base::Result<std::vector<localctl::PathInfo>> embeddedNet::paths() { return base::fail(unavailable()); }

}  // namespace desktop
