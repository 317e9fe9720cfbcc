#pragma once
// A shell started on a terminal: the leader of a session of its own whose
// controlling terminal (and descriptors 0-2) is the pty's slave.
#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "base/error.hpp"
#include "process/child.hpp"
#include "terminal/launch.hpp"

namespace agent::terminal {

base::Result<process::Child> startShell(const boost::asio::any_io_executor& ex, launchSpec spec,
                                        const std::string& slavePath);

}  // namespace agent::terminal
