// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <utility>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "localctl/errors.hpp"
#include "peer_check.hpp"
#include "process/close_on_exec.hpp"
#include "socket_error.hpp"

namespace localctl {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

asio::awaitable<boost::system::error_code> connectTo(Socket& sock, Protocol::endpoint target) {
  auto [ec] = co_await sock.async_connect(target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool isPermission(const boost::system::error_code& ec) {
  return ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted;
}

// A path too long for a socket address fails this endpoint; Asio would throw.
std::optional<Protocol::endpoint> socketAddress(const std::string& path, boost::system::error_code& ec) {
  try {
    return Protocol::endpoint(path);
  } catch (const boost::system::system_error& ex) {
    ec = ex.code();
    return std::nullopt;
  }
}

}  // namespace

asio::awaitable<base::Result<Socket>> dial(Endpoint endpoint, std::chrono::milliseconds timeout) {
  const std::string& path = endpoint.Path;
  auto connectError = [&](const boost::system::error_code& ec) {
    return opError("dial", path, base::errorf("connect: %w", sysReason(ec)));
  };
  boost::system::error_code ec;
  const auto target = socketAddress(path, ec);
  if (!target) co_return base::fail(connectError(ec));
  Socket sock(co_await asio::this_coro::executor);
  sock.open(Protocol(), ec);
  if (ec) co_return base::fail(opError("dial", path, sysReason(ec)));
  process::setCloseOnExec(sock.native_handle());

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), timeout);
  auto connected = co_await base::withContext(ctx, connectTo(sock, *target));
  const bool timedOut = ctx.done();
  cancel();
  if (!connected) {
    if (timedOut) co_return base::fail(opError("dial", path, errIOTimeout));
    co_return base::fail(opError("dial", path, connected.error()));
  }
  if (*connected) {
    if (isPermission(*connected)) co_return base::fail(base::errorf("%w: %v", ErrDenied, connectError(*connected)));
    co_return base::fail(connectError(*connected));
  }
  if (auto trusted = checkPeer(sock.native_handle()); !trusted) co_return base::fail(std::move(trusted.error()));
  co_return std::move(sock);
}

}  // namespace localctl
