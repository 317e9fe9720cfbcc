#pragma once
// What the node's close shares with its TUN mode.
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "wgnet/os_net.hpp"

namespace wgnet::detail {

// Runs the steps in their order, each to its end.
boost::asio::awaitable<void> runUndo(std::vector<UndoFn> steps);

}  // namespace wgnet::detail
