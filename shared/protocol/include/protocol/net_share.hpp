#pragma once
// A share that another device of the private network offers to this one, as
// the network map carries it.
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace protocol {

struct NetShareIn {
  std::string ID{};
  std::string Name{};
  std::string OwnerName{};
  std::string OwnerIP{};  // the owner's private address
  std::int64_t Port = 0;
  std::string Proto{};           // "tcp" or "udp"
  std::int64_t ExpiresUnix = 0;  // Unix seconds; zero for none

  bool operator==(const NetShareIn&) const = default;
};
QN_JSON(NetShareIn, (ID, "id"), (Name, "name"), (OwnerName, "owner_name"), (OwnerIP, "owner_ip"), (Port, "port"),
        (Proto, "proto"), (ExpiresUnix, "expires_unix,omitempty"))

}  // namespace protocol
