#pragma once
// Opening the WebSocket link of each kind: connect, TLS when secure, and the
// upgrade, within the dial time-out. Each kind is compiled in a file of its own.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "base/context.hpp"
#include "link/link.hpp"

namespace agent::link {

using OpenResult = std::expected<std::shared_ptr<Link>, DialFailure>;

boost::asio::awaitable<OpenResult> openPlainLink(base::Context ctx, const LinkAddress& addr, const DialRequest& req);
boost::asio::awaitable<OpenResult> openTlsLink(base::Context ctx, const LinkAddress& addr, const DialRequest& req,
                                               std::shared_ptr<const TlsConfig> tls);

}  // namespace agent::link
