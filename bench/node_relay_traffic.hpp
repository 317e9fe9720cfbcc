#pragma once
// The traffic of the node relay benchmark, written once against
// netstack::Conn so that the same sender and sink run on a node's user-space
// stack and on kernel sockets.
//
// A connection's first byte chooses its job. 'S' and an 8-byte count: the
// sink takes that many bytes, checks each against the shared pattern and
// answers one byte, 'k' when all were intact and 'x' when not. 'E': the sink
// echoes 64-byte messages until the end.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "netstack/conn.hpp"

namespace bench::relay {

using Dial = std::function<boost::asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>>()>;

// Accepts until the listener closes; each connection is served on its own.
boost::asio::awaitable<void> serveSink(std::shared_ptr<netstack::Listener> listener);

// `bytes` in all over `streams` connections at once, each checked by the
// sink; the seconds from the first dial to the last answer.
boost::asio::awaitable<base::Result<double>> sendBulk(Dial dial, int streams, std::uint64_t bytes);

// `count` round trips of a 64-byte message on one connection, after a few
// unmeasured ones; each time in microseconds, sorted.
boost::asio::awaitable<base::Result<std::vector<double>>> echoRoundTrips(Dial dial, int count);

}  // namespace bench::relay
