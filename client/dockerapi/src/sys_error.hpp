#pragma once
// Socket failures as errors: the reasons callers tell apart are the named
// errors of errors.hpp, the rest the system's text in lower case.
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace dockerapi {

base::Error sysError(const boost::system::error_code& ec);

}  // namespace dockerapi
