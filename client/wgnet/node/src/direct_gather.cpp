// The endpoints a node reports: its own interface addresses and what the STUN
// servers saw. Names are looked up on the worker pool, never on the caller's
// thread; a lookup that outlasts its time is left to finish there unread.
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <set>

#include "base/context_asio.hpp"
#include "base/host_port.hpp"
#include "base/worker_pool.hpp"
#include "direct_conn_impl.hpp"
#include "wireguard/sock_addr.hpp"

namespace wgnet::detail {

namespace {

constexpr auto kResolveWait = std::chrono::seconds(3);
constexpr auto kServerWait = std::chrono::milliseconds(2500);

using lookupBox = base::Mailbox<std::vector<wireguard::IpAddr>>;

// Both families' addresses of `host`, in the resolver's order; none on failure.
void lookupHost(const std::string& host, lookupBox& box) {
  std::vector<wireguard::IpAddr> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      const auto ip = wireguard::fromSockAddr(ss).addr;
      if (ip.valid()) out.push_back(ip);
    }
    ::freeaddrinfo(res);
  }
  box.put(std::move(out));
}

// The first IPv4 address (IPv4-mapped counts), else the first address.
std::optional<wireguard::IpAddr> pickAddr(const std::vector<wireguard::IpAddr>& addrs) {
  for (const auto& ip : addrs) {
    const auto plain = unmapAddr(ip);
    if (plain.is4()) return plain;
  }
  if (addrs.empty()) return std::nullopt;
  return addrs.front();
}

std::string endpointText(const wireguard::AddrPort& ap) {
  return base::joinHostPort(ap.addr.toString(), std::to_string(ap.port));
}

}  // namespace

boost::asio::awaitable<std::vector<wireguard::AddrPort>> directConn::resolveSTUN(base::Context ctx,
                                                                                 std::vector<std::string> servers) {
  std::vector<wireguard::AddrPort> out;
  for (const auto& text : servers) {
    if (ctx.done()) break;
    auto split = base::splitHostPort(text);
    if (!split) continue;
    const auto port = base::parsePort(split->port);
    if (!port) continue;
    // Owned by the lookup too: it may finish after we stopped waiting.
    auto box = std::make_shared<lookupBox>();
    boost::asio::post(base::workerPool(), [box, host = split->host] { lookupHost(host, *box); });
    auto [lookupCtx, cancel] = base::withTimeout(ctx, kResolveWait);
    auto addrs = co_await base::awaitTake(lookupCtx, *box);
    cancel();
    if (!addrs) continue;
    if (auto ip = pickAddr(*addrs)) out.push_back({*ip, *port});
  }
  co_return out;
}

boost::asio::awaitable<directConn::Gathered> directConn::gather(base::Context ctx, std::vector<std::string> servers) {
  const auto self = shared_from_this();
  std::set<std::string> texts;
  for (const auto& ap : localCandidates()) texts.insert(endpointText(ap));
  auto resolved = co_await resolveSTUN(ctx, std::move(servers));
  std::vector<wireguard::AddrPort> mapped;
  for (const auto& server : resolved) {
    auto [queryCtx, cancel] = base::withTimeout(ctx, kServerWait);
    auto got = co_await stunQuery(queryCtx, server);
    cancel();
    if (!got) continue;
    texts.insert(endpointText(*got));
    mapped.push_back(*got);
  }
  Gathered out;
  out.endpoints.assign(texts.begin(), texts.end());
  for (const auto& m : mapped) {
    if (m.addr != mapped.front().addr || m.port != mapped.front().port) out.symmetric = true;
  }
  co_return out;
}

}  // namespace wgnet::detail
