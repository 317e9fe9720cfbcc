#pragma once
// The agent's dials, targets and URLs use the one "host:port" splitter, joiner
// and port rule of base.
#include "base/host_port.hpp"

namespace agent::origin {

using base::hostAndPort;
using base::joinHostPort;
using base::parsePort;
using base::splitHostPort;

}  // namespace agent::origin
