#pragma once
// The host's private-network flags:
//   --net-share NAME=PORT/PROTO@TYPE:ID[,TYPE:ID...]   a share made once the node is ready
//   --net-access TARGET=LOCAL                         an access listener opened then
#include <string_view>

#include "agent/agent.hpp"
#include "base/error.hpp"

base::Result<agent::NetShareSpec> parseNetShare(std::string_view text);
base::Result<agent::NetAccessSpec> parseNetAccess(std::string_view text);
