#pragma once
// The connection layer over the operating system's sockets (Asio), for the
// code that reaches local services or listens on this computer.
//
// A socket lives on the executor of the coroutine that made it (which must
// run one handler at a time); operations awaited from other executors hop
// there and back.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "netstack/conn.hpp"

namespace netstack {

// "tcp" or "udp" to "ip:port" (a literal address). The context bounds the dial.
boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> osDial(base::Context ctx, std::string_view network,
                                                                   std::string_view address);
// "tcp" on "ip:port"; port 0 lets the system pick.
boost::asio::awaitable<base::Result<std::shared_ptr<Listener>>> osListen(std::string_view network,
                                                                         std::string_view address);
// "udp" on "ip:port".
boost::asio::awaitable<base::Result<std::shared_ptr<PacketConn>>> osListenPacket(std::string_view network,
                                                                                 std::string_view address);

}  // namespace netstack
