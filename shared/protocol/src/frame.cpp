#include "protocol/frame.hpp"

#include <cstring>

#include "base/sprintf.hpp"
#include "big_endian.hpp"

namespace protocol {

const base::Error errFrameTooShort = base::Error::named("cerceve 14 baytlik basliktan kisa");
const base::Error errUnknownFrameKind = base::Error::named("bilinmeyen cerceve tipi");

using detail::getBigEndian;
using detail::putBigEndian;

std::uint64_t IPToRelayID(base::ByteView addr) {
  if (addr.size() != 4) return 0;
  return getBigEndian<std::uint32_t>(addr.data());
}

void WriteFrameHeader(std::span<std::uint8_t, FrameHeaderSize> out, std::uint8_t kind, std::uint64_t id,
                      std::uint32_t seq, std::uint8_t flags) {
  out[0] = kind;
  putBigEndian(out.data() + 1, id);
  putBigEndian(out.data() + 9, seq);
  out[13] = flags;
}

base::Bytes EncodeBodyFrame(FrameKind kind, std::uint64_t id, std::uint32_t seq, bool fin, base::ByteView payload) {
  base::Bytes out(FrameHeaderSize + payload.size());
  WriteFrameHeader(std::span<std::uint8_t, FrameHeaderSize>(out.data(), FrameHeaderSize), kind, id, seq,
                   fin ? FrameFlagFin : 0);
  if (!payload.empty()) std::memcpy(out.data() + FrameHeaderSize, payload.data(), payload.size());
  return out;
}

base::Result<FrameView> DecodeBodyFrame(base::ByteView frame) {
  if (frame.size() < FrameHeaderSize) {
    return base::fail(base::errorf("%w: %d bayt", errFrameTooShort, frame.size()));
  }
  const std::uint8_t kind = frame[0];
  if (kind < FrameRequestBody || kind > FrameClipImage) {
    return base::fail(base::errorf("%w: %d", errUnknownFrameKind, kind));
  }
  FrameView v;
  v.kind = kind;
  v.id = getBigEndian<std::uint64_t>(frame.data() + 1);
  v.seq = getBigEndian<std::uint32_t>(frame.data() + 9);
  v.fin = (frame[13] & FrameFlagFin) != 0;
  v.payload = frame.subspan(FrameHeaderSize);
  return v;
}

}  // namespace protocol
