#pragma once
// How quickly a server address answers: the time a TCP connect and, for a
// TLS link, the TLS handshake take, set up exactly as the link's own dial
// does them (the same address parsing, peer name check and trust roots), so
// that an address that probes well is one the link can use.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "link/tls.hpp"

namespace agent::link {

// The connection is closed in every case; `ctx` bounds the whole probe. A
// null `tls` times the connect alone (the plain link).
boost::asio::awaitable<base::Result<base::Duration>> probe(base::Context ctx, std::string addr,
                                                           std::shared_ptr<const TlsConfig> tls);

}  // namespace agent::link
