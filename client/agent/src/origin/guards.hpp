#pragma once
// Checks every tunnel applies before it connects locally: blocked metadata
// and link-local targets, sensitive ports, request paths, and the one dial
// function of the tunnels, which connects only to addresses it checked.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "origin/host_port.hpp"

namespace agent::origin {


// The TCP ports a dial refuses where the port check is on.
bool isSensitivePort(std::string_view portText);

bool isBlockedIP(const std::optional<boost::asio::ip::address>& ip);
// `host` is a name or an address in text, without port; names are not resolved.
bool isBlockedTargetHost(std::string_view host);

bool validLocalPath(std::string_view path);
// "auto", "h2", "h2c" or "http1".
std::string NormalizeOriginProtocol(std::string_view text);

// Resolves a name to its addresses, in the order to dial them. The system
// resolver unless a test puts its own in.
using Resolver = std::function<boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>>(
    base::Context ctx, std::string host)>;
Resolver systemResolver();

struct DialOptions {
  bool portCheck = true;
  base::Duration timeout = agent::Timings{}.OriginDial;  // each connect attempt
  Resolver resolve;                                      // empty: systemResolver()
};

// "host:port" (IPv6 hosts in brackets). Runs on the calling coroutine's executor.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> guardedDialTCP(base::Context ctx,
                                                                                  std::string address,
                                                                                  DialOptions options);
// A connected UDP socket to the first checked address.
boost::asio::awaitable<base::Result<boost::asio::ip::udp::socket>> guardedDialUDP(base::Context ctx,
                                                                                  std::string address,
                                                                                  DialOptions options);

// guardedDialTCP with the port check on (the origin clients' dial, with
// Timings::OriginDial).
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> safeDialContext(base::Context ctx,
                                                                                   std::string address,
                                                                                   base::Duration timeout,
                                                                                   Resolver resolve = {});

// How the origin clients dial: "host:port" to a connected TCP socket.
using Dialer = std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
    base::Context ctx, std::string address)>;

}  // namespace agent::origin
