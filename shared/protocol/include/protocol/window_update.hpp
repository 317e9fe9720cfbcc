#pragma once
// "window_update": send credit for a request or tunnel, in both directions.
#include <cstdint>

#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// `Increment` is signed on the wire; a receiver ignores values of 0 or less.
struct WindowUpdate {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::int64_t Increment = 0;
};
QN_JSON(WindowUpdate, (Type, "type"), (ReqID, "req_id"), (Increment, "increment"))

}  // namespace protocol
