#pragma once
// Messages of remote screen as far as the link routes, answers and refuses them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// One layer of a layered tile stream; zero values pick the layer's defaults.
struct Screen2LayerSpec {
  std::int64_t ID = 0;
  std::int64_t MaxWidth = 0;
  std::int64_t Quality = 0;
};
QN_JSON(Screen2LayerSpec, (ID, "id"), (MaxWidth, "max_width,omitempty"), (Quality, "quality,omitempty"))

// "screen_open": `StreamID` is carried by every binary frame of the session.
struct ScreenOpen {
  MessageType Type;
  std::string SessionID;
  std::int64_t FPS = 0;
  std::int64_t Quality = 0;
  std::int64_t MaxWidth = 0;
  std::int64_t Display = 0;
  std::string Mode;
  std::uint64_t StreamID = 0;
  std::vector<Screen2LayerSpec> Layers;
};
QN_JSON(ScreenOpen,
        (Type, "type"),
        (SessionID, "session_id"),
        (FPS, "fps"),
        (Quality, "quality"),
        (MaxWidth, "max_width"),
        (Display, "display"),
        (Mode, "mode"),
        (StreamID, "stream_id,omitempty"),
        (Layers, "layers,omitempty"))

struct ScreenClose {
  MessageType Type;
  std::string SessionID;
};
QN_JSON(ScreenClose, (Type, "type"), (SessionID, "session_id"))

// "screen_error": why a session cannot start or has ended.
struct ScreenError {
  MessageType Type;
  std::string SessionID;
  std::string Message;
};
QN_JSON(ScreenError, (Type, "type"), (SessionID, "session_id"), (Message, "message"))

// "screen_ping" / "screen_pong": `T` is the service's opaque timestamp.
struct ScreenPing {
  MessageType Type;
  std::int64_t T = 0;
};
QN_JSON(ScreenPing, (Type, "type"), (T, "t"))

struct ScreenPong {
  MessageType Type;
  std::int64_t T = 0;
};
QN_JSON(ScreenPong, (Type, "type"), (T, "t"))

}  // namespace protocol
