#pragma once
// Waiting on the agent's executor for a duration or until a context ends.
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"

namespace agent::session {

// True when `d` passed; false when `ctx` ended first.
boost::asio::awaitable<bool> sleepFor(base::Context ctx, base::Duration d);

}  // namespace agent::session
