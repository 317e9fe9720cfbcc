#pragma once
// The TLS connection of a "wss" or "https" WebSocket target, as a tunnel's
// local end.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "flow/local_conn.hpp"

namespace agent::link {
class TlsConfig;
}

namespace agent::tunnels {

// Runs the client handshake over `socket` (server name `host`, the trust of
// `tls`), bounded by `timeout` and by `ctx`. The connection is closed on failure.
boost::asio::awaitable<base::Result<std::shared_ptr<localConn>>> wsTLSClient(boost::asio::ip::tcp::socket socket,
                                                                            std::shared_ptr<link::TlsConfig> tls,
                                                                            std::string host, base::Context ctx,
                                                                            base::Duration timeout);

}  // namespace agent::tunnels
