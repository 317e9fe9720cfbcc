#pragma once
// Connecting to a control socket, bounded by a time-out, and keeping the
// connection only when checkPeer trusts the process behind it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>

#include "base/error.hpp"
#include "localctl/endpoint.hpp"

namespace localctl {

using Socket = boost::asio::local::stream_protocol::socket;

// A connect refused by the socket's permissions is ErrDenied around the
// cause ("erisim reddedildi: dial unix PATH: connect: permission denied");
// every other failure is returned as it is. The Service flag changes nothing.
boost::asio::awaitable<base::Result<Socket>> dial(Endpoint endpoint, std::chrono::milliseconds timeout);

}  // namespace localctl
