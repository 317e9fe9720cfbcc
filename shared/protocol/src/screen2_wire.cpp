#include "protocol/screen2_wire.hpp"

#include <algorithm>
#include <cstring>

#include "base/sprintf.hpp"
#include "big_endian.hpp"
#include "protocol/frame.hpp"

namespace protocol {

const base::Error errScreen2OutOfBounds = base::Error::named("screen2: dikdortgen ekran disinda");
const base::Error errScreen2TooLarge = base::Error::named("screen2: boyut siniri asildi");
const base::Error errScreen2BadPayload = base::Error::named("screen2: gecersiz kodlama/yuk");
const base::Error errScreen2Malformed = base::Error::named("screen2: bozuk mesaj");

using detail::getBigEndian;
using detail::putBigEndian;

namespace {

constexpr std::uint8_t kLayerShift = 3;
constexpr std::uint8_t kLayerMask = 0x03;
constexpr std::uint8_t kKnownFlags =
    Screen2FlagLast | Screen2FlagKey | Screen2FlagFirst | static_cast<std::uint8_t>(kLayerMask << kLayerShift);

// The checks of a whole message, shared by the encoder and the decoder so that
// both accept exactly the same messages. Gives the message's size.
base::Result<std::size_t> checkMessage(std::uint16_t width, std::uint16_t height, std::span<const Screen2Rect> rects) {
  if (width == 0 || height == 0) return base::fail(base::errorf("%w: tuval boyutu 0", errScreen2OutOfBounds));
  if (rects.size() > Screen2MaxRects) {
    return base::fail(base::errorf("%w: %d dikdortgen", errScreen2TooLarge, rects.size()));
  }
  std::size_t size = Screen2HeadSize;
  for (const auto& r : rects) {
    if (auto ok = r.validate(width, height); !ok) return base::fail(std::move(ok.error()));
    size += r.wireSize();
  }
  if (size > Screen2MaxMessage) return base::fail(base::errorf("%w: mesaj %d bayt", errScreen2TooLarge, size));
  return size;
}

std::uint8_t flagsOf(bool key, bool first, std::uint8_t layer) {
  return static_cast<std::uint8_t>((key ? Screen2FlagKey : 0) | (first ? Screen2FlagFirst : 0) |
                                   ((layer & kLayerMask) << kLayerShift));
}

// Encodes `head` with `rects` in place of its own list, so that the packer
// encodes slices of the caller's rectangles without copying them.
base::Result<base::Bytes> encodeWith(const Screen2Message& head, std::span<const Screen2Rect> rects) {
  auto size = checkMessage(head.Width, head.Height, rects);
  if (!size) return base::fail(std::move(size.error()));
  base::Bytes out(*size);
  WriteFrameHeader(std::span<std::uint8_t, FrameHeaderSize>(out.data(), FrameHeaderSize), FrameScreen2, head.StreamID,
                   head.Seq, flagsOf(head.Key, head.First, head.Layer));
  std::uint8_t* p = out.data() + FrameHeaderSize;
  *p++ = Screen2Version;
  putBigEndian(p, head.Width);
  putBigEndian(p + 2, head.Height);
  putBigEndian(p + 4, static_cast<std::uint16_t>(rects.size()));
  p += 6;
  for (const auto& r : rects) {
    putBigEndian(p, r.X);
    putBigEndian(p + 2, r.Y);
    putBigEndian(p + 4, r.W);
    putBigEndian(p + 6, r.H);
    p[8] = r.Enc;
    putBigEndian(p + 9, static_cast<std::uint32_t>(r.Payload.size()));
    p += Screen2RectHeadSize;
    if (!r.Payload.empty()) std::memcpy(p, r.Payload.data(), r.Payload.size());
    p += r.Payload.size();
  }
  return out;
}

}  // namespace

base::Result<void> Screen2Rect::validate(std::uint16_t canvasWidth, std::uint16_t canvasHeight) const {
  if (W == 0 || H == 0) return base::fail(base::errorf("%w: bos dikdortgen", errScreen2OutOfBounds));
  // In 32 bits: X + W may pass 65,535.
  if (std::uint32_t{X} + W > canvasWidth || std::uint32_t{Y} + H > canvasHeight) {
    return base::fail(
        base::errorf("%w: %d,%d %dx%d / %dx%d", errScreen2OutOfBounds, X, Y, W, H, canvasWidth, canvasHeight));
  }
  const std::size_t length = Payload.size();
  if (length > Screen2MaxPayload) return base::fail(base::errorf("%w: yuk %d bayt", errScreen2TooLarge, length));
  switch (Enc) {
    case Screen2JPEG:
    case Screen2PNG:
      if (length == 0) return base::fail(base::errorf("%w: bos yuk", errScreen2BadPayload));
      return {};
    case Screen2Solid:
      if (length != 4) return base::fail(base::errorf("%w: duz renk yuku 4 bayt olmali", errScreen2BadPayload));
      return {};
    default:
      return base::fail(base::errorf("%w: bilinmeyen kodlama %d", errScreen2BadPayload, Enc));
  }
}

base::Result<base::Bytes> Screen2Message::Encode() const { return encodeWith(*this, Rects); }

base::Result<std::vector<base::Bytes>> PackScreen2Layer(std::uint64_t streamID, std::uint32_t seq, bool key,
                                                        std::uint8_t layer, std::uint16_t width, std::uint16_t height,
                                                        std::span<const Screen2Rect> rects, std::int64_t budget) {
  const std::size_t limit = static_cast<std::size_t>(budget < 1 ? Screen2DefaultBudget : budget);
  Screen2Message head{.StreamID = streamID,
                      .Seq = seq,
                      .Key = key,
                      .First = true,
                      .Layer = layer,
                      .Width = width,
                      .Height = height,
                      .Rects = {}};
  std::vector<base::Bytes> parts;
  auto emit = [&](std::size_t start, std::size_t end) -> base::Result<void> {
    head.First = parts.empty();
    auto part = encodeWith(head, rects.subspan(start, end - start));
    if (!part) return base::fail(std::move(part.error()));
    parts.push_back(std::move(*part));
    return {};
  };
  std::size_t start = 0;
  std::size_t size = Screen2HeadSize;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const std::size_t count = i - start;
    const std::size_t next = rects[i].wireSize();
    if (count > 0 && (size + next > limit || count >= Screen2MaxRects)) {
      if (auto ok = emit(start, i); !ok) return base::fail(std::move(ok.error()));
      start = i;
      size = Screen2HeadSize;
    }
    size += next;
  }
  if (auto ok = emit(start, rects.size()); !ok) return base::fail(std::move(ok.error()));
  parts.back()[FrameHeaderSize - 1] |= Screen2FlagLast;
  return parts;
}

base::Result<std::vector<base::Bytes>> PackScreen2(std::uint64_t streamID, std::uint32_t seq, bool key,
                                                   std::uint16_t width, std::uint16_t height,
                                                   std::span<const Screen2Rect> rects, std::int64_t budget) {
  return PackScreen2Layer(streamID, seq, key, 0, width, height, rects, budget);
}

base::Result<Screen2Part> DecodeScreen2Message(base::ByteView frame) {
  if (frame.size() < Screen2HeadSize) {
    return base::fail(base::errorf("%w: %d bayt", errScreen2Malformed, frame.size()));
  }
  const std::uint8_t* p = frame.data();
  if (p[0] != FrameScreen2) return base::fail(base::errorf("%w: cerceve tipi %d", errScreen2Malformed, p[0]));
  const std::uint8_t flags = p[13];
  if ((flags & ~kKnownFlags) != 0) return base::fail(base::errorf("%w: bayraklar %d", errScreen2Malformed, flags));
  if (p[14] != Screen2Version) return base::fail(base::errorf("%w: surum %d", errScreen2Malformed, p[14]));

  Screen2Part got;
  auto& m = got.Message;
  m.StreamID = getBigEndian<std::uint64_t>(p + 1);
  m.Seq = getBigEndian<std::uint32_t>(p + 9);
  m.Key = (flags & Screen2FlagKey) != 0;
  m.First = (flags & Screen2FlagFirst) != 0;
  m.Layer = static_cast<std::uint8_t>((flags >> kLayerShift) & kLayerMask);
  m.Width = getBigEndian<std::uint16_t>(p + 15);
  m.Height = getBigEndian<std::uint16_t>(p + 17);
  got.Last = (flags & Screen2FlagLast) != 0;
  const std::uint16_t count = getBigEndian<std::uint16_t>(p + 19);

  std::size_t at = Screen2HeadSize;
  m.Rects.reserve(std::min<std::size_t>(count, (frame.size() - at) / Screen2RectHeadSize));
  for (std::size_t i = 0; i < count; ++i) {
    if (frame.size() - at < Screen2RectHeadSize) {
      return base::fail(base::errorf("%w: dikdortgen %d kesik", errScreen2Malformed, i));
    }
    const std::uint8_t* r = p + at;
    const std::uint32_t length = getBigEndian<std::uint32_t>(r + 9);
    at += Screen2RectHeadSize;
    if (frame.size() - at < length) {
      return base::fail(base::errorf("%w: dikdortgen %d yuku kesik", errScreen2Malformed, i));
    }
    m.Rects.push_back(Screen2Rect{.X = getBigEndian<std::uint16_t>(r),
                                  .Y = getBigEndian<std::uint16_t>(r + 2),
                                  .W = getBigEndian<std::uint16_t>(r + 4),
                                  .H = getBigEndian<std::uint16_t>(r + 6),
                                  .Enc = r[8],
                                  .Payload = base::Bytes(p + at, p + at + length)});
    at += length;
  }
  if (at != frame.size()) {
    return base::fail(base::errorf("%w: %d bayt fazla", errScreen2Malformed, frame.size() - at));
  }
  if (auto size = checkMessage(m.Width, m.Height, m.Rects); !size) return base::fail(std::move(size.error()));
  return got;
}

}  // namespace protocol
