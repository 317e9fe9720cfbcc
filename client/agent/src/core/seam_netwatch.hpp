#pragma once
// The network watch: a pause of the computer (sleep and wake) or a change of
// its addresses renews the link and wakes the reconnect loop.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/agent.hpp"
#include "base/context.hpp"

namespace agent::core {

// Runs until `ctx` ends; holds the agent only weakly.
boost::asio::awaitable<void> watchNetwork(base::Context ctx, std::weak_ptr<Agent::Impl> agent, Timings t);

}  // namespace agent::core
