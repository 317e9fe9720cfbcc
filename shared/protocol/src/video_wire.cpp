#include <cstring>

#include "base/sprintf.hpp"
#include "big_endian.hpp"
#include "protocol/frame.hpp"
#include "protocol/screen2_wire.hpp"

namespace protocol {

const base::Error errVideoTooLarge = base::Error::named("video: boyut siniri asildi");
const base::Error errVideoUnknownType = base::Error::named("video: bilinmeyen tur");
const base::Error errVideoMalformed = base::Error::named("video: bozuk mesaj");

using detail::getBigEndian;
using detail::putBigEndian;

namespace {

constexpr std::size_t kConfigHead = 5;  // width, height, codec length
constexpr std::size_t kChunkHead = 8;   // timestamp

// The limits of a message, shared by the encoder and the decoder. Gives the body's size.
base::Result<std::size_t> checkVideo(const VideoMessage& m) {
  switch (m.Type) {
    case VideoConfig:
      if (m.Width == 0 || m.Height == 0 || m.Width > VideoMaxSide || m.Height > VideoMaxSide) {
        return base::fail(base::errorf("%w: boyut %dx%d", errVideoTooLarge, m.Width, m.Height));
      }
      if (m.Codec.empty() || m.Codec.size() > VideoMaxCodec || m.Description.size() > VideoMaxDescription) {
        return base::fail(base::errorf("%w: codec/description", errVideoTooLarge));
      }
      return kConfigHead + m.Codec.size() + m.Description.size();
    case VideoChunk:
      if (m.Data.empty() || m.Data.size() > VideoMaxChunk) {
        return base::fail(base::errorf("%w: chunk %d bayt", errVideoTooLarge, m.Data.size()));
      }
      return kChunkHead + m.Data.size();
    case VideoStop:
      return 0;
    default:
      return base::fail(errVideoUnknownType);
  }
}

void append(std::uint8_t*& p, const void* data, std::size_t size) {
  if (size != 0) std::memcpy(p, data, size);
  p += size;
}

}  // namespace

base::Result<base::Bytes> VideoMessage::Encode() const {
  auto body = checkVideo(*this);
  if (!body) return base::fail(std::move(body.error()));
  base::Bytes out(VideoHeadSize + *body);
  WriteFrameHeader(std::span<std::uint8_t, FrameHeaderSize>(out.data(), FrameHeaderSize), FrameVideo, StreamID, Seq,
                   Key ? VideoFlagKey : 0);
  out[FrameHeaderSize] = Type;
  std::uint8_t* p = out.data() + VideoHeadSize;
  if (Type == VideoConfig) {
    putBigEndian(p, Width);
    putBigEndian(p + 2, Height);
    p[4] = static_cast<std::uint8_t>(Codec.size());
    p += kConfigHead;
    append(p, Codec.data(), Codec.size());
    append(p, Description.data(), Description.size());
  } else if (Type == VideoChunk) {
    putBigEndian(p, Timestamp);
    p += kChunkHead;
    append(p, Data.data(), Data.size());
  }
  return out;
}

base::Result<VideoMessage> DecodeVideoMessage(base::ByteView frame) {
  if (frame.size() < VideoHeadSize) return base::fail(base::errorf("%w: %d bayt", errVideoMalformed, frame.size()));
  const std::uint8_t* p = frame.data();
  if (p[0] != FrameVideo) return base::fail(base::errorf("%w: cerceve tipi %d", errVideoMalformed, p[0]));
  const std::uint8_t flags = p[13];
  if ((flags & ~VideoFlagKey) != 0) return base::fail(base::errorf("%w: bayraklar %d", errVideoMalformed, flags));

  VideoMessage m;
  m.StreamID = getBigEndian<std::uint64_t>(p + 1);
  m.Seq = getBigEndian<std::uint32_t>(p + 9);
  m.Key = flags != 0;
  m.Type = p[FrameHeaderSize];
  const base::ByteView body = frame.subspan(VideoHeadSize);
  switch (m.Type) {
    case VideoConfig: {
      if (body.size() < kConfigHead || body.size() - kConfigHead < body[4]) {
        return base::fail(base::errorf("%w: yapilandirma %d bayt", errVideoMalformed, body.size()));
      }
      m.Width = getBigEndian<std::uint16_t>(body.data());
      m.Height = getBigEndian<std::uint16_t>(body.data() + 2);
      const auto codec = body.subspan(kConfigHead, body[4]);
      m.Codec.assign(base::asText(codec));
      const auto description = body.subspan(kConfigHead + codec.size());
      m.Description.assign(description.begin(), description.end());
      break;
    }
    case VideoChunk: {
      if (body.size() < kChunkHead) {
        return base::fail(base::errorf("%w: chunk %d bayt", errVideoMalformed, body.size()));
      }
      m.Timestamp = getBigEndian<std::uint64_t>(body.data());
      m.Data.assign(body.begin() + kChunkHead, body.end());
      break;
    }
    case VideoStop:
      if (!body.empty()) return base::fail(base::errorf("%w: durdurma %d bayt", errVideoMalformed, body.size()));
      break;
    default:
      break;  // the check below names it
  }
  if (auto ok = checkVideo(m); !ok) return base::fail(std::move(ok.error()));
  return m;
}

}  // namespace protocol
