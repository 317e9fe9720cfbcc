#include "capture/frame.hpp"

#include <fmt/format.h>

namespace capture {

base::Result<Frame> Frame::adopt(int width, int height, int stride, std::vector<std::uint8_t> pixels) {
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(stride) < 4 * static_cast<std::int64_t>(width))
    return base::fail(fmt::format("frame: bad geometry {}x{} stride {}", width, height, stride));
  const std::int64_t need = static_cast<std::int64_t>(height - 1) * stride + 4 * static_cast<std::int64_t>(width);
  if (static_cast<std::int64_t>(pixels.size()) < need)
    return base::fail(fmt::format("frame: {} bytes for {}x{} stride {}", pixels.size(), width, height, stride));
  return Frame(std::make_shared<const Data>(Data{width, height, stride, std::move(pixels)}));
}

}  // namespace capture
