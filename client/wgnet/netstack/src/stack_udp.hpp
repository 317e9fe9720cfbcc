#pragma once
// UDP on the stack: a bound socket (PacketConn) and a dialed one (Conn).
#include <memory>

#include "netstack/conn.hpp"
#include "netstack/stack.hpp"

namespace netstack::detail {

boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialUDP(std::shared_ptr<Stack::Impl> impl, Endpoint to);

}  // namespace netstack::detail
