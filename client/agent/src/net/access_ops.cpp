#include "net/access_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "netstack/os_net.hpp"
#include "origin/host_port.hpp"
#include "wgnet/forward.hpp"

namespace agent::net {

namespace asio = boost::asio;

namespace {

wgnet::DialFunc dialShare(std::shared_ptr<wgnet::Node> node, std::string target) {
  return [node = std::move(node), target = std::move(target)](base::Context ctx) {
    return node->DialShare(std::move(ctx), target);
  };
}

// Serves an open listener or socket under `ctx`, as a task on this executor.
template <class Socket>
void serveOn(const asio::any_io_executor& ex, base::Context ctx, std::shared_ptr<Socket> socket, wgnet::DialFunc dial) {
  if constexpr (std::is_same_v<Socket, netstack::PacketConn>) {
    asio::co_spawn(ex, wgnet::ServeUDP(std::move(ctx), std::move(socket), std::move(dial), {}), asio::detached);
  } else {
    asio::co_spawn(ex, wgnet::ServeTCP(std::move(ctx), std::move(socket), std::move(dial), {}), asio::detached);
  }
}

// Opens `address` for a share of `proto` on the awaiting executor and serves
// it under `ctx`; the address it listens on.
asio::awaitable<base::Result<std::string>> openAndServe(base::Context ctx, std::shared_ptr<wgnet::Node> node,
                                                        std::string target, std::string proto, std::string address) {
  const auto ex = co_await asio::this_coro::executor;
  if (proto == "udp") {
    auto sock = co_await netstack::osListenPacket("udp", address);
    if (!sock) co_return base::fail(base::errorf("dinlenemedi: %w", sock.error()));
    const auto at = (*sock)->LocalAddr().text();
    serveOn(ex, std::move(ctx), std::move(*sock), dialShare(std::move(node), std::move(target)));
    co_return at;
  }
  auto listener = co_await netstack::osListen("tcp", address);
  if (!listener) co_return base::fail(base::errorf("dinlenemedi: %w", listener.error()));
  const auto at = (*listener)->Addr().text();
  serveOn(ex, std::move(ctx), std::move(*listener), dialShare(std::move(node), std::move(target)));
  co_return at;
}

bool isLoopbackLiteral(const std::string& host) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

base::Result<origin::hostAndPort> accessLocal(std::string local) {
  if (base::trimSpace(local).empty()) local = "127.0.0.1:";
  auto hp = origin::splitHostPort(local);
  if (!hp) return base::fail(base::sprintf("gecersiz yerel adres %q (host:port)", local));
  // Only this computer may reach what a peer shares with it.
  if (!isLoopbackLiteral(hp->host)) return base::fail("yerel adres yalnizca loopback olabilir");
  return hp;
}

asio::awaitable<base::Result<std::string>> accessOpen(netRuntime& rt, base::Context ctx, std::string target,
                                                      std::string local, netEvents onEvent) {
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  auto hp = accessLocal(std::move(local));
  if (!hp) co_return base::fail(std::move(hp.error()));
  const auto node = handle->node;
  if (auto ready = co_await node->WaitReady(ctx); !ready) {
    co_return base::fail(base::errorf("quarno net hazir degil: %w", ready.error()));
  }
  target = std::string(base::trimSpace(target));
  auto share = node->Resolve(target);
  if (!share) co_return base::fail(std::move(share.error()));
  const std::string port = hp->port.empty() ? std::to_string(share->Port) : hp->port;
  const std::string address = origin::joinHostPort(hp->host, port);

  auto [listenCtx, end] = base::withCancel(handle->ctx);
  // The listener lives on the agent's thread: the caller's loop may be a
  // private one that ends with this call.
  auto opened = co_await asio::co_spawn(node->Executor(), openAndServe(listenCtx, node, target, share->Proto, address),
                                        asio::use_awaitable);
  if (!opened) {
    end();
    co_return opened;
  }
  rt.keepAccess(*opened, end);
  emitNetEvent(onEvent, "erisim: " + target + " -> " + *opened);
  co_return opened;
}

base::Result<void> accessClose(netRuntime& rt, const std::string& local) {
  auto end = rt.takeAccess(local);
  if (!end) return base::fail(std::string(noListenerText) + local);
  (*end)();  // the listener closes; connections already piped run on
  return {};
}

asio::awaitable<void> serveNetAccess(base::Context ctx, std::shared_ptr<wgnet::Node> node, std::string target,
                                     std::string local, netEvents onEvent) {
  target = std::string(base::trimSpace(target));
  auto share = node->Resolve(target);
  if (!share) {
    emitNetEvent(onEvent, "erisim hedefi cozulemedi (" + target + "): " + share.error().text());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  const auto dial = dialShare(node, target);
  if (share->Proto == "udp") {
    auto sock = co_await wgnet::listenPacketRetry(ctx, "udp", local);
    if (!sock) {
      emitNetEvent(onEvent, "dinlenemedi: " + sock.error().text());
      co_return;
    }
    serveOn(ex, ctx, std::move(*sock), dial);
  } else {
    auto listener = co_await wgnet::listenRetry(ctx, "tcp", local);
    if (!listener) {
      emitNetEvent(onEvent, "dinlenemedi: " + listener.error().text());
      co_return;
    }
    serveOn(ex, ctx, std::move(*listener), dial);
  }
  emitNetEvent(onEvent, "erisim: " + target + " -> " + local);
}

}  // namespace agent::net
