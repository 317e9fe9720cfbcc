#pragma once
// Binary body frames: a 14-byte big-endian header followed by the payload.
//
//   offset 0  kind   u8   (FrameKind, 1..10)
//          1  id     u64  request, stream, transfer or relay the frame belongs to
//          9  seq    u32  sequence number, meaning by kind
//         13  flags  u8   bit 0 = fin; higher bits belong to the kind
//         14  payload
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace protocol {

enum FrameKind : std::uint8_t {
  FrameRequestBody = 1,
  FrameResponseBody = 2,
  FrameWSData = 3,
  FrameStreamData = 4,
  FrameDatagram = 5,
  FrameScreen2 = 6,
  FrameFileData = 7,
  FrameNetRelay = 8,
  FrameVideo = 9,
  FrameClipImage = 10,
};

inline constexpr std::size_t FrameHeaderSize = 14;
inline constexpr std::uint8_t FrameFlagFin = 0x01;

// The relay id of a private-network peer, carried in the id of its kind-8
// frames: an IPv4 address (4 bytes) a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d.
// Any other address (IPv6, none) is 0.
std::uint64_t IPToRelayID(base::ByteView addr);

// Named errors of DecodeBodyFrame; returned wrapped with the offending number.
extern const base::Error errFrameTooShort;    // "cerceve 14 baytlik basliktan kisa"
extern const base::Error errUnknownFrameKind;  // "bilinmeyen cerceve tipi"

// A decoded frame. `payload` points into the buffer given to DecodeBodyFrame.
struct FrameView {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  bool fin = false;
  base::ByteView payload;
};

// One buffer holding header and a copy of the payload.
base::Bytes EncodeBodyFrame(FrameKind kind, std::uint64_t id, std::uint32_t seq, bool fin,
                            base::ByteView payload);

// Writes the 14 header bytes into `out` (senders that own their payload buffer
// and set flag bits of their own use this).
void WriteFrameHeader(std::span<std::uint8_t, FrameHeaderSize> out, std::uint8_t kind, std::uint64_t id,
                      std::uint32_t seq, std::uint8_t flags);

base::Result<FrameView> DecodeBodyFrame(base::ByteView frame);

// A frame as a record, for senders that build one field by field.
struct BodyFrame {
  FrameKind Kind = FrameRequestBody;
  std::uint64_t ID = 0;
  std::uint32_t Seq = 0;
  bool Fin = false;
  base::Bytes Payload;

  base::Bytes Encode() const { return EncodeBodyFrame(Kind, ID, Seq, Fin, Payload); }
};

}  // namespace protocol
