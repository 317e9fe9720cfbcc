#include "screen/scale_down.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace agent::screen {

namespace {

// Source positions in 16.16 fixed point: the centre of each target pixel
// mapped back, clamped so that the right or lower neighbour always exists.
struct axisSample {
  int index;        // the left (upper) source pixel
  std::uint32_t w;  // weight of the right (lower) one, 0..256
};

std::vector<axisSample> axisSamples(int from, int to) {
  std::vector<axisSample> out(static_cast<std::size_t>(to));
  const std::int64_t step = (static_cast<std::int64_t>(from) << 16) / to;
  for (int i = 0; i < to; ++i) {
    std::int64_t pos = step * i + step / 2 - (1 << 15);
    pos = std::clamp<std::int64_t>(pos, 0, (static_cast<std::int64_t>(from - 1) << 16));
    int index = static_cast<int>(pos >> 16);
    auto w = static_cast<std::uint32_t>((pos & 0xffff) >> 8);
    if (index >= from - 1) {
      index = std::max(0, from - 2);
      w = from > 1 ? 256 : 0;
    }
    out[static_cast<std::size_t>(i)] = {index, w};
  }
  return out;
}

}  // namespace

capture::Frame scaleDown(const capture::Frame& frame, int maxWidth) {
  if (frame.empty() || maxWidth >= frame.width()) return frame;
  const int w = std::max(1, maxWidth);
  const int h = std::max(1, static_cast<int>(static_cast<std::int64_t>(w) * frame.height() / frame.width()));
  const auto xs = axisSamples(frame.width(), w);
  const auto ys = axisSamples(frame.height(), h);
  const bool oneColumn = frame.width() == 1;
  const bool oneRow = frame.height() == 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const auto& sy = ys[static_cast<std::size_t>(y)];
    const std::uint8_t* top = frame.row(sy.index).data();
    const std::uint8_t* bottom = oneRow ? top : frame.row(sy.index + 1).data();
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      const auto& sx = xs[static_cast<std::size_t>(x)];
      const std::size_t l = static_cast<std::size_t>(sx.index) * 4;
      const std::size_t r = oneColumn ? l : l + 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t upper = top[l + c] * (256 - sx.w) + top[r + c] * sx.w;
        const std::uint32_t lower = bottom[l + c] * (256 - sx.w) + bottom[r + c] * sx.w;
        dst[c] = static_cast<std::uint8_t>((upper * (256 - sy.w) + lower * sy.w + (1u << 15)) >> 16);
      }
      dst[3] = 255;
      dst += 4;
    }
  }
  auto scaled = capture::Frame::adopt(w, h, w * 4, std::move(out));
  return scaled ? std::move(*scaled) : frame;
}

}  // namespace agent::screen
