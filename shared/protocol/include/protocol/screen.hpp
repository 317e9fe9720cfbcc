#pragma once
// Control messages of remote screen sessions and of the tile stream. Binary
// tile and video messages are in protocol/screen2_wire.hpp.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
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
QN_JSON(ScreenOpen, (Type, "type"), (SessionID, "session_id"), (FPS, "fps"), (Quality, "quality"),
        (MaxWidth, "max_width"), (Display, "display"), (Mode, "mode"), (StreamID, "stream_id,omitempty"),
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

// "screen_info": `Displays` counts the displays, `Display` is the one shown.
struct ScreenInfo {
  MessageType Type;
  std::string SessionID;
  std::int64_t Displays = 0;
  std::int64_t Display = 0;

  // At most 32 displays, and the one shown among them.
  bool Valid() const;
};
QN_JSON(ScreenInfo, (Type, "type"), (SessionID, "session_id"), (Displays, "displays"), (Display, "display"))

// "screen_frame": one picture of the legacy stream, or an H.264 fragment
// (`Width` and `Height` 0). `Seq` is 1 for a session's first frame.
struct ScreenFrame {
  MessageType Type;
  std::string SessionID;
  base::Bytes Data;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::uint64_t Seq = 0;
  std::int64_t ScreenW = 0;
  std::int64_t ScreenH = 0;
  std::string Codec;
  std::int64_t CaptureMs = 0;
  std::int64_t EncodeMs = 0;
};
QN_JSON(ScreenFrame, (Type, "type"), (SessionID, "session_id"), (Data, "data"), (Width, "width"), (Height, "height"),
        (Seq, "seq"), (ScreenW, "screen_w,omitempty"), (ScreenH, "screen_h,omitempty"), (Codec, "codec"),
        (CaptureMs, "capture_ms,omitempty"), (EncodeMs, "encode_ms,omitempty"))

// "screen2_layers": the complete new layer set; `Key` asks every layer for a key frame.
struct Screen2Layers {
  MessageType Type;
  std::string SessionID;
  std::vector<Screen2LayerSpec> Layers;
  bool Key = false;
};
QN_JSON(Screen2Layers, (Type, "type"), (SessionID, "session_id"), (Layers, "layers"), (Key, "key,omitempty"))

// "screen2_settings": zero leaves a value as it is, but `Display` always
// counts (a message without it means display 0).
struct Screen2Settings {
  MessageType Type;
  std::string SessionID;
  std::int64_t FPS = 0;
  std::int64_t Quality = 0;
  std::int64_t MaxWidth = 0;
  std::int64_t Display = 0;
};
QN_JSON(Screen2Settings, (Type, "type"), (SessionID, "session_id"), (FPS, "fps,omitempty"),
        (Quality, "quality,omitempty"), (MaxWidth, "max_width,omitempty"), (Display, "display"))

// "screen2_keyframe": asks for a key frame.
struct Screen2Keyframe {
  MessageType Type;
  std::string SessionID;
};
QN_JSON(Screen2Keyframe, (Type, "type"), (SessionID, "session_id"))

// What the viewers of one layer (`ID` -1 for the unlayered stream) saw in the window.
struct Screen2FeedbackLayer {
  std::int64_t ID = 0;
  double FPS = 0;
  std::int64_t Skipped = 0;
  std::int64_t QueueMs = 0;
  std::int64_t Viewers = 0;
};
QN_JSON(Screen2FeedbackLayer, (ID, "id"), (FPS, "fps"), (Skipped, "skipped"), (QueueMs, "queue_ms"),
        (Viewers, "viewers"))

// "screen2_feedback": the viewers' side of the stream, from the service.
struct Screen2Feedback {
  MessageType Type;
  std::string SessionID;
  std::int64_t WindowMs = 0;
  std::vector<Screen2FeedbackLayer> Layers;

  // Every value within what a real viewer can report; the agent uses no
  // feedback that fails this.
  bool Valid() const;
};
QN_JSON(Screen2Feedback, (Type, "type"), (SessionID, "session_id"), (WindowMs, "window_ms"), (Layers, "layers"))

// Time spent in one stage of the send loop over the window.
struct Screen2StageStat {
  double Avg = 0;
  double P95 = 0;
  std::int64_t N = 0;
};
QN_JSON(Screen2StageStat, (Avg, "avg"), (P95, "p95"), (N, "n"))

struct Screen2LayerStat {
  std::int64_t ID = 0;
  std::int64_t Quality = 0;
  std::int64_t SpecQuality = 0;
  std::int64_t TargetFPS = 0;
};
QN_JSON(Screen2LayerStat, (ID, "id"), (Quality, "quality"), (SpecQuality, "spec_quality,omitempty"),
        (TargetFPS, "target_fps"))

// "screen2_stats": the tile stream's measurements of the last window.
struct Screen2Stats {
  MessageType Type;
  std::string SessionID;
  std::int64_t WindowMs = 0;
  double FPS = 0;
  double CaptureFPS = 0;
  std::int64_t TargetFPS = 0;
  std::int64_t MaxFPS = 0;
  std::int64_t Quality = 0;
  std::int64_t Merged = 0;
  std::int64_t Idle = 0;
  double Kbps = 0;
  std::string Method;
  std::int64_t SrcW = 0;
  std::int64_t SrcH = 0;
  std::int64_t W = 0;
  std::int64_t H = 0;
  Screen2StageStat Capture;
  Screen2StageStat Scale;
  Screen2StageStat Diff;
  Screen2StageStat Encode;
  Screen2StageStat Pack;
  Screen2StageStat Write;
  std::vector<Screen2LayerStat> Layers;
  std::string Mode;
  std::int64_t VideoKbps = 0;
  std::int64_t VideoBitrate = 0;
  std::string Backend;

  // For the receiving side: every value within its range (`Merged` and
  // `Idle` are free).
  bool Valid() const;
};
QN_JSON(Screen2Stats, (Type, "type"), (SessionID, "session_id"), (WindowMs, "window_ms"), (FPS, "fps"),
        (CaptureFPS, "capture_fps"), (TargetFPS, "target_fps"), (MaxFPS, "max_fps"), (Quality, "quality"),
        (Merged, "merged"), (Idle, "idle"), (Kbps, "kbps"), (Method, "method"), (SrcW, "src_w"), (SrcH, "src_h"),
        (W, "w"), (H, "h"), (Capture, "capture"), (Scale, "scale"), (Diff, "diff"), (Encode, "encode"), (Pack, "pack"),
        (Write, "write"), (Layers, "layers,omitempty"), (Mode, "mode,omitempty"), (VideoKbps, "video_kbps,omitempty"),
        (VideoBitrate, "video_bitrate,omitempty"), (Backend, "backend,omitempty"))

// "screen2_video": the viewer's video preference.
struct Screen2Video {
  MessageType Type;
  std::string SessionID;
  std::string Mode;
};
QN_JSON(Screen2Video, (Type, "type"), (SessionID, "session_id"), (Mode, "mode"))

// "screen_input_status": how injecting the viewer's input goes, and passing
// trouble of the stream ("degraded" with a detail such as "capture_retry").
struct ScreenInputStatus {
  MessageType Type;
  std::string SessionID;
  std::string State;
  std::int64_t Code = 0;
  std::string Detail;
};
QN_JSON(ScreenInputStatus, (Type, "type"), (SessionID, "session_id"), (State, "state"), (Code, "code,omitempty"),
        (Detail, "detail,omitempty"))

}  // namespace protocol
