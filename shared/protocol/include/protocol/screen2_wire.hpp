#pragma once
// Binary messages of remote screen: the tile message (frame kind 6) and the
// video message (frame kind 9). Both start with the 14-byte frame header of
// protocol/frame.hpp and use flag bits of their own. All integers big-endian.
//
// Kind 6, one part of one layer update:
//    0  kind 6          u8
//    1  stream id       u64  the session's `stream_id`
//    9  sequence        u32  the same in every part of one update
//   13  flags           u8   bit 0 last part, bit 1 key, bit 2 first part,
//                            bits 3-4 layer 0..3, bits 5-7 zero
//   14  version         u8   1
//   15  canvas width    u16
//   17  canvas height   u16
//   19  rectangles n    u16
//   21  n rectangles: X u16, Y u16, W u16, H u16, encoding u8, payload length
//       L u32, then L payload bytes (a JPEG, a PNG, or R G B 0xFF)
//
// Kind 9:
//    0  kind 9, 1 stream id u64, 9 sequence u32, 13 flags (bit 1 key, no other)
//   14  type u8: 1 configuration, 2 chunk, 3 stop
//   15  configuration: width u16, height u16, codec length u8, codec text,
//       then the decoder description to the end
//       chunk: timestamp u64 (microseconds), then one access unit to the end
//       stop: nothing
//
// Encoders refuse what a receiver could not take; the decoders, for the
// stand-in service and the tests, refuse anything the encoders would not write,
// so that what decodes encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace protocol {

// Named errors of the tile message; returned wrapped with the details.
extern const base::Error errScreen2OutOfBounds;  // "screen2: dikdortgen ekran disinda"
extern const base::Error errScreen2TooLarge;     // "screen2: boyut siniri asildi"
extern const base::Error errScreen2BadPayload;   // "screen2: gecersiz kodlama/yuk"
extern const base::Error errScreen2Malformed;    // "screen2: bozuk mesaj" (decoding only)
// Named errors of the video message.
extern const base::Error errVideoTooLarge;     // "video: boyut siniri asildi"
extern const base::Error errVideoUnknownType;  // "video: bilinmeyen tur", returned as it is
extern const base::Error errVideoMalformed;    // "video: bozuk mesaj" (decoding only)

inline constexpr std::size_t Screen2HeadSize = 21;
inline constexpr std::size_t Screen2RectHeadSize = 13;
inline constexpr std::uint8_t Screen2Version = 1;
inline constexpr std::size_t Screen2MaxRects = 4096;
inline constexpr std::size_t Screen2MaxPayload = 1 << 20;
inline constexpr std::size_t Screen2MaxMessage = 2 << 20;
inline constexpr std::int64_t Screen2DefaultBudget = 256 << 10;

inline constexpr std::uint8_t Screen2FlagLast = 0x01;
inline constexpr std::uint8_t Screen2FlagKey = 0x02;
inline constexpr std::uint8_t Screen2FlagFirst = 0x04;

enum Screen2Encoding : std::uint8_t {
  Screen2JPEG = 1,
  Screen2PNG = 2,
  Screen2Solid = 3,
};

// One rectangle of a layer update, in canvas pixels.
struct Screen2Rect {
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint16_t W = 0;
  std::uint16_t H = 0;
  std::uint8_t Enc = 0;
  base::Bytes Payload;

  std::size_t wireSize() const { return Screen2RectHeadSize + Payload.size(); }
  // Not empty, inside the canvas, a payload of at most 1 MiB that fits the encoding.
  base::Result<void> validate(std::uint16_t canvasWidth, std::uint16_t canvasHeight) const;

  friend bool operator==(const Screen2Rect&, const Screen2Rect&) = default;
};

// One part of a layer update (layer 0 also for the unlayered stream).
struct Screen2Message {
  std::uint64_t StreamID = 0;
  std::uint32_t Seq = 0;
  bool Key = false;
  bool First = false;
  std::uint8_t Layer = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::vector<Screen2Rect> Rects;

  // The whole frame, header included, in one buffer. Never sets the last-part
  // bit: only the packer knows which part is the last.
  base::Result<base::Bytes> Encode() const;
};

// Splits one layer update into parts of at most `budget` bytes (256 KiB when
// below 1) and 4,096 rectangles, in order. A rectangle bigger than the budget
// travels alone. The first part carries the first-part bit, the final one the
// last-part bit. Any error gives no parts.
base::Result<std::vector<base::Bytes>> PackScreen2Layer(std::uint64_t streamID, std::uint32_t seq, bool key,
                                                        std::uint8_t layer, std::uint16_t width, std::uint16_t height,
                                                        std::span<const Screen2Rect> rects, std::int64_t budget);
// The same for the unlayered stream (layer 0).
base::Result<std::vector<base::Bytes>> PackScreen2(std::uint64_t streamID, std::uint32_t seq, bool key,
                                                   std::uint16_t width, std::uint16_t height,
                                                   std::span<const Screen2Rect> rects, std::int64_t budget);

// A decoded tile message: the part and whether it ends its update.
struct Screen2Part {
  Screen2Message Message;
  bool Last = false;
};
// Reads a whole kind-6 frame, header included; payloads are copied.
base::Result<Screen2Part> DecodeScreen2Message(base::ByteView frame);

inline constexpr std::size_t VideoHeadSize = 15;
inline constexpr std::uint16_t VideoMaxSide = 8192;
inline constexpr std::size_t VideoMaxCodec = 32;
inline constexpr std::size_t VideoMaxDescription = 2048;
inline constexpr std::size_t VideoMaxChunk = 921'600;
inline constexpr std::uint8_t VideoFlagKey = 0x02;

enum VideoType : std::uint8_t {
  VideoConfig = 1,
  VideoChunk = 2,
  VideoStop = 3,
};

// A video message; which fields travel depends on `Type` (see above), the
// others are ignored when encoding and left empty when decoding.
struct VideoMessage {
  std::uint64_t StreamID = 0;
  std::uint32_t Seq = 0;
  bool Key = false;
  std::uint8_t Type = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::string Codec;
  base::Bytes Description;
  std::uint64_t Timestamp = 0;
  base::Bytes Data;

  base::Result<base::Bytes> Encode() const;

  friend bool operator==(const VideoMessage&, const VideoMessage&) = default;
};

// Reads a whole kind-9 frame, header included; the byte fields are copied.
base::Result<VideoMessage> DecodeVideoMessage(base::ByteView frame);

}  // namespace protocol
