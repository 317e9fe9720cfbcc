#pragma once
// The two HTTP/2 origin clients: prior-knowledge HTTP/2 over plain TCP
// (h2c), and HTTP/2 over TLS that falls back to an HTTP/1.1 client for
// origins that do not take HTTP/2 in the handshake. Each keeps one
// multiplexed connection per host:port.
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "origin/guards.hpp"
#include "origin/h2_connection.hpp"
#include "origin/origin_client.hpp"

namespace agent::link {
class TlsConfig;
}

namespace agent::origin {

// Speaks HTTP/2 from the first byte over TCP, for "http" and "https" targets alike.
std::shared_ptr<Client> makeH2CClient(boost::asio::any_io_executor ex, Dialer dial,
                                      H2Timings timings = agent::Timings{}.OriginH2C);

// HTTP/2 offered in the TLS handshake. A host:port whose origin chooses
// anything else is remembered and from then on served by `http1Fallback`,
// which makes its own connections.
std::shared_ptr<Client> makeH2TLSClient(boost::asio::any_io_executor ex, Dialer dial,
                                        std::shared_ptr<link::TlsConfig> tls, std::shared_ptr<Client> http1Fallback,
                                        H2Timings timings = agent::Timings{}.OriginH2TLS);

}  // namespace agent::origin
