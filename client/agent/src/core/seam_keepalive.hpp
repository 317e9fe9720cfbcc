#pragma once
// Protocol pings that keep the link honest: a link whose ping goes
// unanswered is closed at once, which ends the read loop.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mailbox.hpp"
#include "session/link_port.hpp"

namespace agent::core {

// Pings every KeepaliveEvery and waits KeepaliveWait for each pong. An
// unanswered ping is logged and put into `dropped` (an error that `is`
// errKeepaliveUnanswered) before the link is closed, so that the read loop,
// whose read fails next, can tell why the link ended.
boost::asio::awaitable<void> keepalive(base::Context ctx, std::shared_ptr<session::linkPort> link, base::Logger log, Timings t,
                                       std::shared_ptr<base::Mailbox<base::Error>> dropped);

}  // namespace agent::core
