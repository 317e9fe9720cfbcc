#pragma once
// The host's private-network flags:
//   --net-share NAME=PORT/PROTO@TYPE:ID[,TYPE:ID...]   a share made once the node is ready
//   --net-access TARGET=LOCAL                         an access listener opened then
//   --net-timings NAME=DURATION,...                   the node's direct-path timings (tests)
#include <string_view>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "timing_list.hpp"
#include "wgnet/path_timings.hpp"

base::Result<agent::NetShareSpec> parseNetShare(std::string_view text);
base::Result<agent::NetAccessSpec> parseNetAccess(std::string_view text);

base::Result<TimingList> parseNetTimings(std::string_view text);
void applyNetTimings(const TimingList& list, wgnet::DirectTimings& timings);
