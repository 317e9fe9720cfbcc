// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive). Requests are named, not
// temporaries: g++ 12 destroys a temporary argument of a coroutine call
// inside co_await twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "net/ipc_net.hpp"

#include "catalogue/catalogue.hpp"
#include "localctl/client.hpp"

namespace desktop {

boost::asio::awaitable<base::Result<localctl::Response>> ipcNet::call(localctl::Request req) {
  auto reply = co_await localctl::Call(ep_, std::move(req), timings_);
  if (reply.err) co_return base::fail(*reply.err);
  co_return std::move(reply.response);
}

boost::asio::awaitable<base::Result<void>> ipcNet::AccessClose(std::string local) {
  const localctl::Request req{.Op = std::string(localctl::OpAccessClose), .Local = std::move(local)};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  co_return base::Result<void>();
}

boost::asio::awaitable<base::Result<std::string>> ipcNet::AccessOpen(base::Context, std::string target,
                                                                     std::string local) {
  const localctl::Request req{
      .Op = std::string(localctl::OpAccessOpen), .Target = std::move(target), .Local = std::move(local)};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  co_return std::move(r->Local);
}

boost::asio::awaitable<base::Result<localctl::ShareInfo>> ipcNet::ShareCreate(base::Context, localctl::ShareSpec spec) {
  const localctl::Request req{.Op = std::string(localctl::OpShareCreate), .Share = std::move(spec)};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  if (r->Shares.empty()) co_return base::fail(tm("ns.err.noinfo"));
  co_return std::move(r->Shares.front());
}

boost::asio::awaitable<base::Result<localctl::ShareInfo>> ipcNet::ShareDelete(base::Context, std::string idOrName) {
  const localctl::Request req{.Op = std::string(localctl::OpShareDelete), .ShareID = idOrName};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  if (r->Shares.empty()) {
    localctl::ShareInfo named;
    named.ID = idOrName;
    named.Name = idOrName;
    co_return named;
  }
  co_return std::move(r->Shares.front());
}

boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> ipcNet::ShareList() {
  const localctl::Request req{.Op = std::string(localctl::OpShareList)};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  co_return std::move(r->Shares);
}

boost::asio::awaitable<base::Result<std::vector<localctl::PathInfo>>> ipcNet::paths() {
  const localctl::Request req{.Op = std::string(localctl::OpNetPaths)};
  auto r = co_await call(req);
  if (!r) co_return base::fail(r.error());
  co_return std::move(r->Paths);
}

}  // namespace desktop
