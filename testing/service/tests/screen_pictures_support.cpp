#include <cstring>

#include "screen_pictures.hpp"

namespace screentest {

service::Picture pattern(int w, int h, int seed) {
  auto p = service::Picture::filled(w, h, 0, 0, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* px = p.at(x, y);
      px[0] = static_cast<std::uint8_t>(x * 240 / w);
      px[1] = static_cast<std::uint8_t>(y * 240 / h);
      px[2] = static_cast<std::uint8_t>(seed * 37);
    }
  return p;
}

service::Picture crop(const service::Picture& p, int x, int y, int w, int h) {
  auto out = service::Picture::filled(w, h, 0, 0, 0);
  for (int row = 0; row < h; ++row) std::memcpy(out.at(0, row), p.at(x, y + row), static_cast<std::size_t>(w) * 3);
  return out;
}

base::Bytes outsideMessage(std::uint64_t stream, std::uint8_t layer, std::uint16_t width, std::uint16_t height,
                           const protocol::Screen2Rect& r) {
  const protocol::Screen2Message m{.StreamID = stream,
                                   .Seq = 1,
                                   .Key = true,
                                   .First = true,
                                   .Layer = layer,
                                   .Width = static_cast<std::uint16_t>(width + 1),
                                   .Height = height,
                                   .Rects = {r}};
  auto bytes = *m.Encode();
  bytes[13] |= protocol::Screen2FlagLast;
  bytes[15] = static_cast<std::uint8_t>(width >> 8);
  bytes[16] = static_cast<std::uint8_t>(width);
  return bytes;
}

protocol::ScreenFrame frameOf(const std::string& session, base::Bytes data, std::int64_t w, std::int64_t h,
                              std::string codec) {
  return {.Type = "screen_frame",
          .SessionID = session,
          .Data = std::move(data),
          .Width = w,
          .Height = h,
          .Seq = 1,
          .ScreenW = 2 * w,
          .ScreenH = 2 * h,
          .Codec = std::move(codec),
          .CaptureMs = 0,
          .EncodeMs = 0};
}

}  // namespace screentest
