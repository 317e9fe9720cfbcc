// STUN binding queries over the direct socket. The read thread hands each
// answer to the query's one-slot mailbox; the query waits for it on its own
// executor.
#include <sodium.h>

#include <chrono>

#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "direct_conn_impl.hpp"

namespace wgnet::detail {

namespace {

constexpr int kTries = 3;
constexpr auto kTryWait = std::chrono::milliseconds(600);

}  // namespace

boost::asio::awaitable<base::Result<wireguard::AddrPort>> directConn::stunQuery(base::Context ctx,
                                                                                wireguard::AddrPort server) {
  const auto self = shared_from_this();
  stun::TxID id{};
  randombytes_buf(id.data(), id.size());
  auto waiter = std::make_shared<impl::Waiter>();
  {
    std::lock_guard lock(impl_->mu);
    // Close ends the waiters it finds under this lock after marking the
    // socket closed, so a query that comes later must not wait.
    if (impl_->closed.load()) co_return base::fail("udp socket closed");
    if (!impl_->waiters.emplace(id, waiter).second) co_return base::fail("stun: transaction id in use");
  }
  const auto unregister = base::defer([&] {
    std::lock_guard lock(impl_->mu);
    impl_->waiters.erase(id);
  });
  const auto request = stun::BindingRequest(id);
  for (int i = 0; i < kTries; ++i) {
    auto sent = sendTo(server, base::ByteView(request.data(), request.size()));
    if (!sent) co_return base::fail(std::move(sent.error()));
    auto [tryCtx, cancel] = base::withTimeout(ctx, kTryWait);
    auto got = co_await base::awaitTake(tryCtx, *waiter);
    cancel();
    if (got) co_return wireguard::AddrPort{unmapAddr(got->addr), got->port};
    if (ctx.done()) co_return base::fail(*ctx.err());
    if (waiter->closed()) co_return base::fail("udp socket closed");
  }
  co_return base::fail("stun yaniti yok");
}

}  // namespace wgnet::detail
