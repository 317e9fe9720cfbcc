#pragma once
// Protocol pings that keep the link honest: a link whose ping goes
// unanswered is closed at once, which ends the read loop.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "core/link_port.hpp"

namespace agent::core {

boost::asio::awaitable<void> keepalive(base::Context ctx, std::shared_ptr<linkPort> link, base::Logger log,
                                       Timings t);

}  // namespace agent::core
