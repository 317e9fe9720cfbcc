#pragma once
// Failures of control-socket operations, worded "op unix path: reason" with
// the reason in lower case, as the rest of the error texts.
#include <boost/system/error_code.hpp>
#include <string_view>

#include "base/error.hpp"

namespace localctl {

// The socket file is not there: the agent has gone, which the search counts
// as absence rather than failure ("no such file or directory").
extern const base::Error errNotExist;
// A deadline of Timings passed ("i/o timeout").
extern const base::Error errIOTimeout;

// The system's reason in lower case; a missing file is errNotExist.
base::Error sysReason(const boost::system::error_code& ec);

// "op unix path: cause", keeping the cause reachable.
base::Error opError(std::string_view op, std::string_view path, const base::Error& cause);

}  // namespace localctl
