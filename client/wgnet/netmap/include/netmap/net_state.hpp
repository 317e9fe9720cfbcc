#pragma once
// The state of the private network as the node learns it from the service's
// maps. Only what the lookups below read is here so far.
#include <map>
#include <string>

#include "protocol/net_share.hpp"

namespace netmap {

struct NetState {
  // Shares that other devices offer to this one, by share id.
  std::map<std::string, protocol::NetShareIn> SharesIn;
};

}  // namespace netmap
