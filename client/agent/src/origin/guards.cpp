#include "origin/guards.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "flow/local_conn.hpp"
#include "process/close_on_exec.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::origin {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

// Host names that reach a cloud provider's instance metadata service.
constexpr std::array<std::string_view, 3> metadataHosts = {"metadata.google.internal", "metadata", "instance-data"};

constexpr std::array<std::uint16_t, 13> sensitivePorts = {22,   23,   25,   135,  137,  138,  139,
                                                          445,  3306, 3389, 5432, 6379, 27017};

std::optional<address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// An IPv4 address in its IPv6-mapped spelling becomes the IPv4 address, so
// every check and every dial sees one form.
address unmap(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The IPv4 address an IPv6 address carries, for the checks: the mapped form,
// the old compatible form (::a.b.c.d; :: and ::1 are IPv6's own) and the
// NAT64 well-known prefix 64:ff9b::/96, through which a translator on the
// path reaches the IPv4 address. The dial itself keeps the IPv6 address.
address carriedIPv4(const address& a) {
  if (!a.is_v6()) return a;
  const auto b = a.to_v6().to_bytes();
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  const bool mapped = zero(0, 10) && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero(0, 12) && !(zero(12, 15) && b[15] <= 1);
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12);
  if (!mapped && !compatible && !nat64) return a;
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

std::string joinHostPort(const address& a, std::string_view port) { return origin::joinHostPort(a.to_string(), port); }

template <class Protocol>
std::string_view networkName() {
  if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
    return "udp";
  } else {
    return "tcp";
  }
}

// Opened here, not by the connect, so that it is marked close-on-exec before
// the connect waits rather than after. A failed open is left to the connect,
// which tries again and reports it.
template <class Protocol>
typename Protocol::socket openCloseOnExec(const asio::any_io_executor& ex,
                                          const typename Protocol::endpoint& endpoint) {
  typename Protocol::socket sock(ex);
  boost::system::error_code ec;
  sock.open(endpoint.protocol(), ec);
  if (!ec) process::setCloseOnExec(sock.native_handle());
  return sock;
}

// The system's text of a failed connect in the words other tools print
// ("connection refused"); the kernel's own time-out stays a time-out.
base::Error connectError(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  text = "connect: " + text;
  if (ec == asio::error::timed_out) return base::Error(std::move(text), errIOTimeout);
  return base::Error(std::move(text));
}

// One connect attempt under the connect time-out. A context that ended first
// gives its own error; the time-out gives errIOTimeout; a connect that failed
// by itself gives its own error, even when the time-out passed meanwhile.
template <class Protocol>
asio::awaitable<base::Result<typename Protocol::socket>> connectOnce(base::Context ctx, address ip, std::uint16_t port,
                                                                     std::string portText, base::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  const std::string target = joinHostPort(ip, portText);
  auto dialErr = [&](const base::Error& cause) {
    return base::errorf("dial %s %s: %w", networkName<Protocol>(), target, cause);
  };
  const typename Protocol::endpoint endpoint(ip, port);
  auto sock = openCloseOnExec<Protocol>(ex, endpoint);
  auto [attemptCtx, cancel] = base::withTimeout(ctx, timeout);
  auto r = co_await base::withContext(attemptCtx, sock.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)));
  // Only the attempt's own end may be read from here on: cancel() ends the
  // attempt context too, so whether it is done says nothing of the time-out.
  cancel();
  const auto ec = r ? std::get<0>(*r) : boost::system::error_code(asio::error::operation_aborted);
  if (!ec) co_return std::move(sock);
  if (ctx.done()) co_return base::fail(dialErr(*ctx.err()));
  // Cut short while the caller's context lives: the time-out did it.
  if (ec == asio::error::operation_aborted) co_return base::fail(dialErr(errIOTimeout));
  co_return base::fail(dialErr(connectError(ec)));
}

template <class Protocol>
asio::awaitable<base::Result<typename Protocol::socket>> guardedDial(base::Context ctx, std::string addr,
                                                                     DialOptions options) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return base::fail(std::move(hp.error()));
  if (isBlockedTargetHost(hp->host)) co_return base::fail("SSRF korumasi: yasakli hedef adres: " + hp->host);
  if (options.portCheck && isSensitivePort(hp->port)) {
    co_return base::fail("port korumasi: hassas servis portuna tunelleme engellendi: " + hp->port);
  }
  const auto port = parsePort(hp->port);
  if (!port) {
    co_return base::fail(base::errorf("dial %s %s: unknown port", networkName<Protocol>(), addr));
  }

  if (auto ip = parseIP(hp->host)) co_return co_await connectOnce<Protocol>(ctx, unmap(*ip), *port, hp->port, options.timeout);

  const Resolver resolve = options.resolve ? options.resolve : systemResolver();
  auto resolved = co_await resolve(ctx, hp->host);
  if (!resolved) co_return base::fail(base::errorf("hedef adres cozumlenemedi: %w", resolved.error()));
  if (resolved->empty()) co_return base::fail("hedef adres cozumlenemedi: kayit yok");
  std::vector<address> ips;
  ips.reserve(resolved->size());
  for (const auto& a : *resolved) ips.push_back(unmap(a));
  // Every address is checked before any is dialled: one bad record in the
  // answer is enough to refuse the name.
  for (const auto& a : ips) {
    if (isBlockedIP(a)) {
      co_return base::fail("SSRF korumasi: hedef adres bulut metadata veya link-local IP'ye cozumleniyor: " +
                           a.to_string());
    }
  }

  base::Error last;
  for (const auto& a : ips) {
    auto sock = co_await connectOnce<Protocol>(ctx, a, *port, hp->port, options.timeout);
    if (sock) co_return std::move(*sock);
    last = std::move(sock.error());
    if (ctx.done()) break;
  }
  co_return base::fail(std::move(last));
}

}  // namespace

bool isSensitivePort(std::string_view portText) {
  const auto port = parsePort(portText);
  if (!port) return false;
  for (auto p : sensitivePorts) {
    if (p == *port) return true;
  }
  return false;
}

bool isBlockedIP(const std::optional<address>& ip) {
  if (!ip) return true;
  const address a = carriedIPv4(*ip);
  if (a.is_unspecified()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return true;               // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;    // link-local multicast
    return false;
  }
  const auto b = a.to_v6().to_bytes();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;      // multicast, link-local scope
  return false;
}

bool isBlockedTargetHost(std::string_view host) {
  const std::string h = base::toLowerASCII(base::trimSpace(host));
  if (h == "169.254.169.254") return true;
  for (auto name : metadataHosts) {
    if (h == name) return true;
  }
  if (auto ip = parseIP(h)) return isBlockedIP(*ip);
  return false;
}

bool validLocalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find("://") != std::string_view::npos) return false;
  for (unsigned char c : path) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

std::string NormalizeOriginProtocol(std::string_view text) {
  std::string p = base::toLowerASCII(base::trimSpace(text));
  if (p == "h2" || p == "h2c" || p == "http1") return p;
  return "auto";
}

Resolver systemResolver() {
  return [](base::Context ctx, std::string host) -> asio::awaitable<base::Result<std::vector<address>>> {
    if (ctx.done()) co_return base::fail(*ctx.err());
    if (host.empty()) co_return base::fail("no such host");
    auto ex = co_await asio::this_coro::executor;
    // getaddrinfo runs on Asio's own resolver thread. The operation cannot be
    // interrupted there, so a cancelled context stops the wait rather than the
    // lookup: the state outlives this coroutine until the lookup returns.
    struct lookup {
      explicit lookup(asio::any_io_executor ex) : resolver(std::move(ex)) {}
      asio::ip::tcp::resolver resolver;
      std::optional<base::Result<std::vector<address>>> result;
    };
    auto state = std::make_shared<lookup>(ex);
    base::AsyncWakeup wake(ex);
    auto notify = wake.notifier();
    // No AI_ADDRCONFIG: every address of the name is looked at, also those of
    // a family this computer has no route for.
    state->resolver.async_resolve(
        host, "", asio::ip::resolver_base::flags(), [state, notify](const boost::system::error_code& ec, auto results) {
          if (ec) {
            state->result = base::fail(ec.message());
          } else {
            std::vector<address> out;
            for (const auto& entry : results) {
              const address a = entry.endpoint().address();
              bool seen = false;
              for (const auto& o : out) seen = seen || o == a;
              if (!seen) out.push_back(a);
            }
            state->result = std::move(out);
          }
          notify();
        });
    auto reg = ctx.onCancel(notify);
    for (;;) {
      wake.reset();
      if (state->result) co_return std::move(*state->result);
      if (ctx.done()) {
        state->resolver.cancel();
        co_return base::fail(*ctx.err());
      }
      co_await wake.wait();
    }
  };
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> guardedDialTCP(base::Context ctx, std::string address,
                                                                    DialOptions options) {
  return guardedDial<asio::ip::tcp>(std::move(ctx), std::move(address), std::move(options));
}

asio::awaitable<base::Result<asio::ip::udp::socket>> guardedDialUDP(base::Context ctx, std::string address,
                                                                    DialOptions options) {
  return guardedDial<asio::ip::udp>(std::move(ctx), std::move(address), std::move(options));
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> safeDialContext(base::Context ctx, std::string address,
                                                                     base::Duration timeout, Resolver resolve) {
  DialOptions o;
  o.portCheck = true;
  o.timeout = timeout;
  o.resolve = std::move(resolve);
  return guardedDialTCP(std::move(ctx), std::move(address), std::move(o));
}

}  // namespace agent::origin
